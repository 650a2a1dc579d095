"""pagestress-report: plots and one HTML page from a pagestress run.

The input is a run summary (the JSON document of --summary, which names its logs)
or a directory of logs (<pid>.access_rate.out, <pid>.access_time.out,
<pid>.long_info.out). The package reads files only in cli.py and inputs.py; the
other modules take data and return data.
"""

__version__ = "1.0.0"


class ReportError(Exception):
    """An input or output problem, told to the user as one line."""
