"""The console command tolva-computer-use-setup, which installs the browser the recorder uses."""

# Runs `python -m playwright install chromium`; exits with status 1 when Playwright is missing, with
# the installer's status when it fails, and with 128 + N when signal N ended it.
def install_browsers() -> None: ...
