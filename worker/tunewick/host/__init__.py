"""What depends on the computer: hardware facts, streams, logging and load reports."""
