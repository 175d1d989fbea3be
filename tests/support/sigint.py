"""Python children that a test stops with SIGINT."""

# A suite started with SIGINT ignored (`cmd &` in a script, nohup) hands that
# disposition to its children, and Python keeps an ignored SIGINT: such a child
# takes Python's own handler back as its first act.
TAKES_SIGINT = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"
