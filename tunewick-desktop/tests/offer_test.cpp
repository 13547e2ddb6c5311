// offer tests below
