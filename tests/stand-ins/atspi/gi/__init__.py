"""Stand-in for PyGObject's `gi`, offering only the AT-SPI 2 bindings
(`gi.repository.Atspi`), whose accessible tree is built from the JSON file
that KIVO_ATSPI_TREE names. Put this directory first on PYTHONPATH. See
../README.md ("Accessibility bindings")."""

_required = {}


def require_version(namespace, version):
    if namespace != "Atspi" or version != "2.0":
        raise ValueError("Namespace %s not available for version %s" % (namespace, version))
    _required[namespace] = version
