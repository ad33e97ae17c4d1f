"""The error raised when a controller API call has used up its attempts."""


class QuenmarkException(Exception):
    """A controller API call failed on every attempt; `message` lists each outcome."""

    def __init__(self, message):
        """Keeps `message` as the error's text and as its `message` attribute."""
        super().__init__(message)
        self.message = message
