"""Masking of personal data in free text with regular expressions."""

class RegexLoggerHandler:
    """Masks personal data (e-mail, IP addresses, card numbers, social security and telephone numbers) in text."""

    pii_regex_process_enabled: bool
    def __init__(self, *, pii_regex_process_enabled: bool = False) -> None: ...
    # The message with personal data replaced by tags such as "[EMAIL]"; unchanged when disabled.
    def process_message_using_regex(self, message: str) -> str: ...
