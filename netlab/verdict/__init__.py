"""The network's answer from the consoles' bytes alone: each console read
as it arrives, the count rule, the matrix and the shapes of its rows and
columns, the fewest causes, the timeline and the soak."""
