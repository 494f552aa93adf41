"""The module documents itself: every public class, method and function has a docstring beyond its
signature that names each of its parameters, and the option lists in the docstrings of open, scrub_path
and the GQL methods agree with what the code accepts and defaults to."""

import inspect
import pydoc
import re

import pytest

import velvaroot
from velvaroot import VelvaRoot

PUBLIC_CLASSES = [getattr(velvaroot, name) for name in velvaroot.__all__ if inspect.isclass(getattr(velvaroot, name))]
METHOD_OWNERS = [VelvaRoot, velvaroot.WriteTxn]


def public_methods(cls):
    """The methods a class defines itself (slot wrappers such as __repr__ belong to Python)."""
    for name, member in vars(cls).items():
        if name.startswith("__") and name not in ("__enter__", "__exit__"):
            continue
        if isinstance(member, staticmethod):
            member = getattr(cls, name)
        if inspect.ismethoddescriptor(member) or inspect.isbuiltin(member):
            if type(member).__name__ in ("method_descriptor", "builtin_function_or_method", "staticmethod"):
                yield name, getattr(cls, name)


def parameter_names(function):
    signature = function.__text_signature__ or ""
    names = []
    for part in signature.strip("()").split(","):
        name = part.split("=")[0].strip()
        if name and name not in ("*", "$self") and not name.startswith("**"):
            names.append(name)
    return names


def test_every_public_class_has_a_docstring():
    undocumented = [cls.__name__ for cls in PUBLIC_CLASSES if len((cls.__doc__ or "").strip()) < 20]
    assert undocumented == []
    # The iterator is not in __all__ but users meet it through iter(IdArray).
    assert velvaroot.IdArrayIter.__doc__


def test_result_classes_document_each_attribute():
    missing = []
    for cls in PUBLIC_CLASSES:
        if cls in (VelvaRoot, velvaroot.WriteTxn) or issubclass(cls, BaseException):
            continue
        for name, member in vars(cls).items():
            if type(member).__name__ == "getset_descriptor" and not name.startswith("__"):
                if not re.search(rf"\b{re.escape(name)}\b", cls.__doc__):
                    missing.append(f"{cls.__name__}.{name}")
    assert missing == []


@pytest.mark.parametrize("cls", METHOD_OWNERS + [velvaroot.IdArray], ids=lambda c: c.__name__)
def test_every_method_has_a_docstring_naming_each_parameter(cls):
    methods = dict(public_methods(cls))
    assert methods, cls
    problems = []
    for name, method in methods.items():
        doc = method.__doc__
        if not doc or len(doc.strip()) < 15:
            problems.append(f"{name}: no docstring")
            continue
        for parameter in parameter_names(method):
            if not re.search(rf"\b{re.escape(parameter)}\b", doc):
                problems.append(f"{name}: parameter {parameter} not described")
        if cls in METHOD_OWNERS and name != "__enter__" and "Raises:" not in doc:
            problems.append(f"{name}: no Raises section")
        if cls in METHOD_OWNERS and "Returns:" not in doc:
            problems.append(f"{name}: no Returns section")
    assert problems == []


def test_method_counts_match_the_public_surface():
    assert len(dict(public_methods(VelvaRoot))) == 113
    assert len(dict(public_methods(velvaroot.WriteTxn))) == 16


def test_the_class_docstring_names_every_method_by_area():
    doc = VelvaRoot.__doc__
    missing = [name for name, _ in public_methods(VelvaRoot) if not re.search(rf"\b{re.escape(name)}\b", doc)]
    assert missing == []
    assert "docs/requests.md" in doc and "docs/gql_dialect.md" in doc


def test_module_function_and_exceptions_are_documented():
    assert "validate_wal" in velvaroot.scrub_path.__doc__
    assert velvaroot.scrub_path.__text_signature__ == "(path, **kwargs)"
    assert "engine" in velvaroot.VelvaRootError.__doc__
    assert velvaroot.InternalError.__doc__
    assert velvaroot.VelvaRootWarning.__doc__
    assert "VelvaRootWarning" in VelvaRoot.__doc__


def test_help_reads_as_a_manual():
    text = pydoc.render_doc(VelvaRoot, renderer=pydoc.plaintext)
    for fragment in ("Methods by area", "upsert_node(self, /, labels, key, *", "Args:", "Returns:", "epoch milliseconds"):
        assert fragment in text


def valid_option_names(call):
    with pytest.raises(ValueError) as info:
        call(bogus_option=1)
    return str(info.value).split("Valid options: ")[1].split(", ")


def documented_defaults(doc):
    return dict(re.findall(r"^        (\w+) \(default (.+?)\):$", doc, re.M))


def test_open_documents_every_option_the_checker_accepts(tmp_path):
    names = valid_option_names(lambda **kw: VelvaRoot.open(str(tmp_path / "db"), **kw))
    assert len(names) == 10
    defaults = documented_defaults(VelvaRoot.open.__doc__)
    assert list(defaults) == names
    assert VelvaRoot.open.__text_signature__ == "(path, **kwargs)"
    # The documented defaults are the ones a call without options gets.
    assert defaults["create_if_missing"] == "True"
    assert defaults["wal_sync_mode"] == '"group_commit"'
    assert defaults["dense_vector_dimension"] == "None"
    assert defaults["memtable_flush_threshold"].startswith("134217728")
    with VelvaRoot.open(str(tmp_path / "db")) as db:
        assert db.stats().wal_sync_mode == "group-commit"


def test_scrub_path_documents_every_option_the_checker_accepts(tmp_path):
    names = valid_option_names(lambda **kw: velvaroot.scrub_path(str(tmp_path), **kw))
    defaults = documented_defaults(velvaroot.scrub_path.__doc__)
    assert list(defaults) == names
    assert defaults == {"validate_wal": "True", "include_orphan_segments": "False", "check_manifest_stability": "True"}


@pytest.mark.parametrize("method", ["execute_gql", "explain_gql"])
def test_gql_docstrings_list_every_cap_with_the_default_the_engine_uses(db, method):
    doc = getattr(VelvaRoot, method).__doc__
    documented = {name: int(value) for name, value in re.findall(r"^        (max_\w+) \((\d+)", doc, re.M)}
    caps = db.explain_gql("MATCH (n:Person) RETURN n")["caps"]
    engine = {name: value for name, value in caps.items() if name.startswith("max_")}
    assert documented == engine
    assert set(documented) == {name for name in parameter_names(getattr(VelvaRoot, method)) if name.startswith("max_")}
