"""Log processing: the personal-data masker lives in regex_pii_logger_handler."""
