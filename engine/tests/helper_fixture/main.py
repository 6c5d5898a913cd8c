# Fixture helper: shows that the embedded text finds its module, receives its arguments
# unchanged and runs with the cleaned environment.
import os
import sys

import greeting

print(greeting.greet(sys.argv[1:]))
print("PYTHONPATH=" + os.environ.get("PYTHONPATH", "<unset>"))
