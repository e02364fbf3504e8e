"""Generator of the schema bindings: loads bindings/schema/*.json, checks it
and writes the constant registration tables of every module."""
