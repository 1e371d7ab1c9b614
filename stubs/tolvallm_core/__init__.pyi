from tolvallm_core import exceptions as exceptions
from tolvallm_core.exceptions import BaseError as BaseError, DebugInfo as DebugInfo
