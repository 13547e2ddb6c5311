"""Benchmarks of the product's own model on this machine.

`python -m tunewick.profile` is the measurement process that the model
worker starts in place of its resident models. It finds what the machine can
run (`device`), builds the rows of back end × language-model bits × audio
mode × concurrency (`matrix`), loads each precision group once and runs the
fixed suite of reference songs (`suite`) through the song pipeline for each
row (`runner`), turning every song into timing numbers (`metrics`) while the
model processes' memory is read from outside (`memory`). The worker answers
the benchmark options and checks a user's choice with `selection`.

Every module here imports without the numeric libraries: the worker loads
`selection` for its options requests, and numbers are only made inside the
measurement process.
"""
