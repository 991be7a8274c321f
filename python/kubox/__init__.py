"""KUBOX: approximate a solid shape by a few oriented boxes.

The native kernels, volume states and search engines live in the extension
module ``kubox._quarn``.
"""
