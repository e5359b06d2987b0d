@"%~dp0test-runner.exe" %*
@exit /b %ERRORLEVEL%
