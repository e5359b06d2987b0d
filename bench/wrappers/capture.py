# Runs the command given as arguments with both output streams captured in
# memory and exits with its exit code.
import subprocess
import sys

r = subprocess.run(sys.argv[1:], capture_output=True)
sys.exit(r.returncode)
