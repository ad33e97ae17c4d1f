"""The error raised when a controller API call has used up its attempts."""


class QuenmarkException(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message
