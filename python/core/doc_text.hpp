// Pieces of method documentation that several methods share, as string-literal macros so that a method's
// whole documentation stays one constant: the text signature, "\n--\n\n", then the docstring. Python
// shows the signature as __text_signature__ and the rest as __doc__; ArgumentSpec reads only the part
// before "\n--".
#pragma once

// ---- Arguments ----

#define VR_DOC_ARG_DIRECTION                                                                  \
  "    direction: \"outgoing\" (default), \"incoming\" or \"both\": which edges of the node to " \
  "follow.\n"

// Expands to one argument line plus an eight-space continuation line. The closing "\n" lets it sit
// directly after another VR_DOC_ARG_ macro in a chain of adjacent literals.
#define VR_DOC_ARG_EDGE_LABEL_FILTER                                                                  \
  "    edge_label_filter: None (default: every edge label) or a list of edge label names; names the " \
  "database\n        does not know are ignored, and if it knows none of them nothing matches.\n"

// NAME is joined by adjacent-literal concatenation, so it must be a quoted string literal. This
// lets methods whose filter parameter has a different name share the same text.
#define VR_DOC_ARG_NODE_LABEL_FILTER(NAME)                                                                 \
  "    " NAME ": None (default: every node) or a dict {\"labels\": [names], \"mode\": \"all\" | \"any\"};\n" \
  "        mode defaults to \"all\" (the node carries every label); \"any\" needs one of them.\n"

// The half-open window described here matches VR_DOC_ARG_VALID_TIMES, which also treats valid_to
// as exclusive.
#define VR_DOC_ARG_AT_EPOCH                                                                                 \
  "    at_epoch: None (default: now) or the evaluation time in epoch milliseconds; only edges valid then\n" \
  "        (valid_from <= at_epoch < valid_to) count.\n"

// The age it describes runs between the two times documented by VR_DOC_ARG_VALID_TIMES and
// VR_DOC_ARG_AT_EPOCH.
#define VR_DOC_ARG_DECAY_LAMBDA                                                                           \
  "    decay_lambda: None (default: no decay) or a decay rate per hour >= 0; each edge weight becomes\n" \
  "        weight * exp(-decay_lambda * age_hours), age measured from valid_from to at_epoch, and the\n" \
  "        result is ordered by that decayed weight, highest first.\n"

// This is the single-line form with no continuation. The accepted value types are spelled out
// once, in VR_DOC_PROPERTY_VALUES.
#define VR_DOC_ARG_PROPS "    props: None (default: no properties) or a dict of str to property values.\n"

// Unlike the argument macros it has no four-space indent, so it reads as a paragraph of its own
// rather than an entry in an argument list.
#define VR_DOC_PROPERTY_VALUES                                                                             \
  "Property values are None, bool, int (signed or unsigned 64-bit), float, str, bytes, list and dict\n" \
  "with str keys, nested freely.\n"

// The note about 32-bit storage warns that a Python float may come back with less precision than
// it went in with.
#define VR_DOC_ARG_WEIGHT "    weight: float, default 1.0, stored as a 32-bit float.\n"

// Documents two arguments in one macro. Each argument's line pair ends with "\n", so the two read
// as consecutive entries.
#define VR_DOC_ARG_VALID_TIMES                                                                            \
  "    valid_from: None (default: the edge's creation time) or epoch milliseconds from which the edge\n" \
  "        is valid.\n"                                                                                 \
  "    valid_to: None (default: open-ended, stored as 2**63 - 1) or epoch milliseconds at which it\n"   \
  "        stops being valid (exclusive).\n"

// Documents both vector arguments together, dense first, then sparse, each as a two-line entry.
#define VR_DOC_ARG_NODE_VECTORS                                                                             \
  "    dense_vector: None (default) or a list of floats of the dimension the database was opened\n"        \
  "        with (dense_vector_dimension); refused when the database has no dense vectors.\n"               \
  "    sparse_vector: None (default) or a list of (dimension: int, weight: float) tuples; weights must\n" \
  "        be finite and not negative.\n"

// AFTER must be a string literal describing the cursor's form. It is spliced between "or " and the
// comma that follows it.
#define VR_DOC_ARG_PAGE_LIMIT_AFTER(AFTER)                                                                 \
  "    limit: None (default: everything that is left) or the most entries of this page.\n"                \
  "    after: None (default: from the start) or " AFTER ", as returned in the previous page's\n" \
  "        next_cursor.\n"

// MAX_VIOLATIONS is a string literal rather than a number because it is concatenated into the
// text. Each method passes its own default this way.
#define VR_DOC_ARG_SCHEMA_SCAN(MAX_VIOLATIONS)                                                               \
  "    max_violations: int, default " MAX_VIOLATIONS ": the most violations collected before the check stops.\n" \
  "    chunk_size: int, default 4096: records validated per batch while scanning stored data.\n"             \
  "    scan_limit: None (default: scan everything) or the most records to check.\n"

// ---- Failures ----

#define VR_DOC_RAISES_CLOSED "    VelvaRootError: the database is closed (\"Database is closed\").\n"

// It already names the closed database, so it overlaps VR_DOC_RAISES_CLOSED.
#define VR_DOC_RAISES_ENGINE                                                                                \
  "    VelvaRootError: the database is closed, or the engine refused the call; the message says\n" \
  "        why.\n"

// The leading four spaces and the trailing newline match the argument macros, so exception entries
// line up the same way.
#define VR_DOC_RAISES_TYPES \
  "    TypeError: an argument of the wrong type; the message names the argument.\n"

// It lists the same three values that VR_DOC_ARG_DIRECTION documents as accepted.
#define VR_DOC_RAISES_DIRECTION \
  "    ValueError: direction is not \"outgoing\", \"incoming\" or \"both\".\n"

// ---- Transactions ----

#define VR_DOC_TXN_REFS                                                                                    \
  "Node references are dicts: {\"id\": int} for a stored node, {\"labels\": [label], \"key\": str} for\n" \
  "the node with that key, or {\"local\": alias} for a node staged with upsert_node_as. Edge\n"          \
  "references: {\"id\": int}, {\"from\": node ref, \"to\": node ref, \"label\": str} or {\"local\": alias}.\n"

// Counterpart of VR_DOC_RAISES_ENGINE for transaction methods, where the closed object is the
// transaction rather than the database.
#define VR_DOC_RAISES_TXN                                                                                 \
  "    VelvaRootError: the transaction is committed or rolled back (\"transaction is closed\"), or\n" \
  "        the engine refused the operation.\n"
