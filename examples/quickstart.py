"""A first look at velvaroot: import the module and show its version."""

import velvaroot

print(f"velvaroot {velvaroot.__version__}")
