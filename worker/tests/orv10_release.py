"""The generated Orvane 1.0 release, shared by the tests of the family."""


def make(folder):
    from tinymodels import orv10

    orv10.generate(folder, 0)
