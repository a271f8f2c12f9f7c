"""Prints "MODULE CLASS" for each test class of the given end-to-end
modules, for CMake to make one ctest entry of each; a module that cannot be
imported fails the configuration rather than dropping its tests."""

import importlib
import inspect
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
loader = unittest.TestLoader()
for name in sys.argv[1:]:
    module = importlib.import_module("tests." + name)
    for _, cls in inspect.getmembers(module, inspect.isclass):
        if (issubclass(cls, unittest.TestCase) and cls.__module__ == module.__name__
                and loader.getTestCaseNames(cls)):
            print(name, cls.__name__)
