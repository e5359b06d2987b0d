@"%~dp0test-runner.exe" %*
