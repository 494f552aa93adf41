import velvaroot


def test_module_imports_with_version():
    assert isinstance(velvaroot.__version__, str)
    assert velvaroot.__version__.count(".") == 2

