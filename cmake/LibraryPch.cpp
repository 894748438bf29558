// Carries the precompiled standard headers that the libraries of the fuzz build reuse.
