"""What the user watches and types: the tmux window and its panes, a
headless run's terminals, the control line, and the run loop that ties
them to the verdict."""
