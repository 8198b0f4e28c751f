"""The simulated network: hosts in namespaces on bridges in a namespace,
the field's scenes beyond one bridge, the faults the control line sets, and
Windows hosts under Wine."""
