#pragma once

// Runs the probe from start-up to the key press that ends it and returns the
// process's exit status, which is 0 on every path the probe itself takes.
int RunProbe();
