"""Entry point the transcriber's folder carries; the runner loads the model through `modeling_sheetsage`."""
