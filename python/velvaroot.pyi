"""Type information for the velvaroot extension module.

Kept beside the module's C++ sources; a test runs mypy.stubtest against the built module so the two
cannot drift apart.
"""

from collections.abc import Callable, Mapping, Sequence
from typing import Any, Literal, NoReturn, Protocol, TypeAlias, TypedDict, final

from typing_extensions import Required, Self, Unpack

__version__: str
__all__ = [
    "scrub_path",
    "VelvaRoot",
    "WriteTxn",
    "DbStats",
    "NodeView",
    "EdgeView",
    "PatchResult",
    "TxnCommitResult",
    "NeighborEntry",
    "TraversalHit",
    "VectorHit",
    "NodeLabelInfo",
    "EdgeLabelInfo",
    "NodePropertyIndexInfo",
    "EdgePropertyIndexInfo",
    "NodeSchemaInfo",
    "EdgeSchemaInfo",
    "SchemaValidationReport",
    "GraphSchemaValidationReportEntry",
    "GraphSchemaCheckReport",
    "GraphSchemaDropTargetResult",
    "GraphSchemaPublishResult",
    "SchemaViolation",
    "PropertyRangeBound",
    "PropertyRangeCursor",
    "TraversalCursor",
    "ShortestPath",
    "Subgraph",
    "PruneResult",
    "NamedPrunePolicy",
    "SegmentInfo",
    "CompactionStats",
    "CompactionProgress",
    "IdPageResult",
    "NodePageResult",
    "EdgePageResult",
    "NeighborPageResult",
    "PropertyRangePageResult",
    "TraversalPageResult",
    "PprApproxMeta",
    "PprResult",
    "ExportEdge",
    "AdjacencyExport",
    "IdArray",
    "IdArrayIter",
    "ScrubReport",
    "SegmentScrubResult",
    "ComponentScrubFinding",
    "DatabaseScrubReport",
    "ManifestScrubSummary",
    "DatabaseScrubFinding",
    "WalScrubResult",
    "OrphanSegmentScrubResult",
    "VelvaRootError",
    "InternalError",
    "VelvaRootWarning",
]

PropValue: TypeAlias = (
    None | bool | int | float | str | bytes | Sequence["PropValue"] | Mapping[str, "PropValue"]
)
"""A property value: null, bool, int (signed or unsigned 64-bit), float, str, bytes, list or dict."""

Direction: TypeAlias = Literal["outgoing", "incoming", "both"]
Scoring: TypeAlias = Literal["weight", "recency", "decay"]
PprAlgorithm: TypeAlias = Literal["exact", "exact_power_iteration", "approx", "approx_forward_push"]
FusionMode: TypeAlias = Literal["weighted_rank", "reciprocal_rank", "weighted_score"]
RangeDomain: TypeAlias = Literal["int", "uint", "float"]

class _ToDict(Protocol):
    def to_dict(self) -> Mapping[str, Any]: ...

class LabelFilter(TypedDict, total=False):
    """{"labels": [...], "mode": "all" | "any"}; mode defaults to "all"."""

    labels: Required[Sequence[str]]
    mode: Literal["all", "any"] | None

class NodeInput(TypedDict, total=False):
    """A node of batch_upsert_nodes and graph_patch."""

    labels: Required[Sequence[str]]
    key: Required[str]
    props: Mapping[str, PropValue] | None
    weight: float
    dense_vector: Sequence[float]
    sparse_vector: Sequence[tuple[int, float]]

EdgeInput = TypedDict(
    "EdgeInput",
    {
        "from_id": Required[int],
        "to_id": Required[int],
        "label": Required[str],
        "props": Mapping[str, PropValue] | None,
        "weight": float,
        "valid_from": int | None,
        "valid_to": int | None,
    },
    total=False,
)

class EdgeInvalidation(TypedDict):
    edge_id: int
    valid_to: int

class GraphPatch(TypedDict, total=False):
    """The patch of graph_patch; every list is optional."""

    upsert_nodes: Sequence[NodeInput] | None
    upsert_edges: Sequence[EdgeInput] | None
    invalidate_edges: Sequence[EdgeInvalidation] | None
    delete_node_ids: Sequence[int] | None
    delete_edge_ids: Sequence[int] | None

class KeyQuery(TypedDict):
    labels: str | Sequence[str]
    key: str

class IndexField(TypedDict, total=False):
    source: Required[Literal["property", "metadata"]]
    key: str
    field: str

class IndexSpec(TypedDict):
    kind: Literal["equality", "range"]
    fields: list[IndexField]

class OpenOptions(TypedDict, total=False):
    """The keyword options of VelvaRoot.open; help(VelvaRoot.open) gives each default."""

    create_if_missing: bool
    edge_uniqueness: bool
    memtable_flush_threshold: int
    compact_after_n_flushes: int
    wal_sync_mode: Literal["group_commit", "immediate"]
    group_commit_interval_ms: int
    memtable_hard_cap_bytes: int
    max_immutable_memtables: int
    dense_vector_dimension: int
    dense_vector_metric: Literal["cosine", "euclidean", "dot_product"]

class ScrubPathOptions(TypedDict, total=False):
    validate_wal: bool
    include_orphan_segments: bool
    check_manifest_stability: bool

class VelvaRootError(Exception): ...
class InternalError(RuntimeError): ...
class VelvaRootWarning(UserWarning): ...

def scrub_path(path: str, **kwargs: Unpack[ScrubPathOptions]) -> DatabaseScrubReport: ...

@final
class DbStats:
    @property
    def pending_wal_bytes(self) -> int: ...
    @property
    def segment_count(self) -> int: ...
    @property
    def node_tombstone_count(self) -> int: ...
    @property
    def edge_tombstone_count(self) -> int: ...
    @property
    def last_compaction_ms(self) -> int | None: ...
    @property
    def wal_sync_mode(self) -> str: ...
    @property
    def active_memtable_bytes(self) -> int: ...
    @property
    def immutable_memtable_bytes(self) -> int: ...
    @property
    def immutable_memtable_count(self) -> int: ...
    @property
    def pending_flush_count(self) -> int: ...
    @property
    def active_wal_generation_id(self) -> int: ...
    @property
    def oldest_retained_wal_generation_id(self) -> int: ...

@final
class NodeView:
    @property
    def id(self) -> int: ...
    @property
    def labels(self) -> list[str]: ...
    @property
    def key(self) -> str: ...
    @property
    def created_at(self) -> int: ...
    @property
    def updated_at(self) -> int: ...
    @property
    def weight(self) -> float: ...
    @property
    def dense_vector(self) -> list[float] | None: ...
    @property
    def sparse_vector(self) -> list[tuple[int, float]] | None: ...
    @property
    def props(self) -> dict[str, Any]: ...

@final
class EdgeView:
    @property
    def id(self) -> int: ...
    @property
    def from_id(self) -> int: ...
    @property
    def to_id(self) -> int: ...
    @property
    def label(self) -> str: ...
    @property
    def created_at(self) -> int: ...
    @property
    def updated_at(self) -> int: ...
    @property
    def weight(self) -> float: ...
    @property
    def valid_from(self) -> int: ...
    @property
    def valid_to(self) -> int: ...
    @property
    def props(self) -> dict[str, Any]: ...

@final
class Subgraph:
    @property
    def nodes(self) -> list[NodeView]: ...
    @property
    def edges(self) -> list[EdgeView]: ...

@final
class PatchResult:
    @property
    def node_ids(self) -> list[int]: ...
    @property
    def edge_ids(self) -> list[int]: ...

@final
class TxnCommitResult:
    @property
    def node_ids(self) -> list[int]: ...
    @property
    def edge_ids(self) -> list[int]: ...
    @property
    def node_aliases(self) -> dict[str, int]: ...
    @property
    def edge_aliases(self) -> dict[str, int]: ...

@final
class NeighborEntry:
    @property
    def node_id(self) -> int: ...
    @property
    def edge_id(self) -> int: ...
    @property
    def label(self) -> str: ...
    @property
    def weight(self) -> float: ...
    @property
    def valid_from(self) -> int: ...
    @property
    def valid_to(self) -> int: ...

@final
class TraversalHit:
    @property
    def node_id(self) -> int: ...
    @property
    def depth(self) -> int: ...
    @property
    def via_edge_id(self) -> int | None: ...
    @property
    def score(self) -> float | None: ...

@final
class VectorHit:
    @property
    def node_id(self) -> int: ...
    @property
    def score(self) -> float: ...

@final
class NodeLabelInfo:
    @property
    def label(self) -> str: ...
    @property
    def label_id(self) -> int: ...

@final
class EdgeLabelInfo:
    @property
    def label(self) -> str: ...
    @property
    def label_id(self) -> int: ...

@final
class NodePropertyIndexInfo:
    @property
    def index_id(self) -> int: ...
    @property
    def label(self) -> str: ...
    @property
    def fields(self) -> list[dict[str, str]]: ...
    @property
    def kind(self) -> str: ...
    @property
    def state(self) -> str: ...
    @property
    def last_error(self) -> str | None: ...
    @property
    def compound(self) -> bool: ...

@final
class EdgePropertyIndexInfo:
    @property
    def index_id(self) -> int: ...
    @property
    def label(self) -> str: ...
    @property
    def fields(self) -> list[dict[str, str]]: ...
    @property
    def kind(self) -> str: ...
    @property
    def state(self) -> str: ...
    @property
    def last_error(self) -> str | None: ...
    @property
    def compound(self) -> bool: ...

@final
class NodeSchemaInfo:
    @property
    def label(self) -> str: ...
    @property
    def schema(self) -> dict[str, Any]: ...

@final
class EdgeSchemaInfo:
    @property
    def label(self) -> str: ...
    @property
    def schema(self) -> dict[str, Any]: ...

@final
class SchemaViolation:
    @property
    def path(self) -> str: ...
    @property
    def message(self) -> str: ...
    @property
    def target(self) -> dict[str, Any]: ...

@final
class SchemaValidationReport:
    @property
    def checked_records(self) -> int: ...
    @property
    def violation_count(self) -> int: ...
    @property
    def truncated(self) -> bool: ...
    @property
    def scan_limit_hit(self) -> bool: ...
    @property
    def violations(self) -> list[SchemaViolation]: ...

@final
class GraphSchemaValidationReportEntry:
    @property
    def target_kind(self) -> str: ...
    @property
    def label(self) -> str: ...
    @property
    def report(self) -> SchemaValidationReport: ...

@final
class GraphSchemaCheckReport:
    @property
    def operation(self) -> str: ...
    @property
    def checked_records(self) -> int: ...
    @property
    def violation_count(self) -> int: ...
    @property
    def truncated(self) -> bool: ...
    @property
    def scan_limit_hit(self) -> bool: ...
    @property
    def entries(self) -> list[GraphSchemaValidationReportEntry]: ...

@final
class GraphSchemaDropTargetResult:
    @property
    def target_kind(self) -> str: ...
    @property
    def label(self) -> str: ...
    @property
    def action(self) -> str: ...

@final
class GraphSchemaPublishResult:
    @property
    def operation(self) -> str: ...
    @property
    def validation(self) -> GraphSchemaCheckReport | None: ...
    @property
    def targets_published(self) -> int: ...
    @property
    def targets_dropped(self) -> int: ...
    @property
    def node_schemas_dropped(self) -> int: ...
    @property
    def edge_schemas_dropped(self) -> int: ...
    @property
    def node_schemas(self) -> list[NodeSchemaInfo]: ...
    @property
    def edge_schemas(self) -> list[EdgeSchemaInfo]: ...
    @property
    def drop_targets(self) -> list[GraphSchemaDropTargetResult]: ...

@final
class ShortestPath:
    @property
    def nodes(self) -> list[int]: ...
    @property
    def edges(self) -> list[int]: ...
    @property
    def total_cost(self) -> float: ...

@final
class PruneResult:
    @property
    def nodes_pruned(self) -> int: ...
    @property
    def edges_pruned(self) -> int: ...

@final
class NamedPrunePolicy:
    @property
    def name(self) -> str: ...
    @property
    def max_age_ms(self) -> int | None: ...
    @property
    def max_weight(self) -> float | None: ...
    @property
    def label(self) -> str | None: ...

@final
class SegmentInfo:
    @property
    def id(self) -> int: ...
    @property
    def node_count(self) -> int: ...
    @property
    def edge_count(self) -> int: ...

@final
class CompactionStats:
    @property
    def segments_merged(self) -> int: ...
    @property
    def nodes_kept(self) -> int: ...
    @property
    def nodes_removed(self) -> int: ...
    @property
    def edges_kept(self) -> int: ...
    @property
    def edges_removed(self) -> int: ...
    @property
    def duration_ms(self) -> int: ...
    @property
    def output_segment_id(self) -> int: ...
    @property
    def nodes_auto_pruned(self) -> int: ...
    @property
    def edges_auto_pruned(self) -> int: ...

@final
class CompactionProgress:
    @property
    def phase(self) -> str: ...
    @property
    def segments_processed(self) -> int: ...
    @property
    def total_segments(self) -> int: ...
    @property
    def records_processed(self) -> int: ...
    @property
    def total_records(self) -> int: ...

@final
class PprApproxMeta:
    @property
    def residual_tolerance(self) -> float: ...
    @property
    def pushes(self) -> int: ...
    @property
    def max_remaining_residual(self) -> float: ...

@final
class PprResult:
    @property
    def node_ids(self) -> list[int]: ...
    @property
    def scores(self) -> list[float]: ...
    @property
    def iterations(self) -> int: ...
    @property
    def converged(self) -> bool: ...
    @property
    def algorithm(self) -> str: ...
    @property
    def approx(self) -> PprApproxMeta | None: ...

@final
class ExportEdge:
    @property
    def from_id(self) -> int: ...
    @property
    def to_id(self) -> int: ...
    @property
    def edge_label_index(self) -> int: ...
    @property
    def weight(self) -> float | None: ...

@final
class AdjacencyExport:
    @property
    def node_ids(self) -> list[int]: ...
    @property
    def node_labels(self) -> list[str]: ...
    @property
    def node_label_indexes(self) -> list[list[int]]: ...
    @property
    def edge_labels(self) -> list[str]: ...
    @property
    def edges(self) -> list[ExportEdge]: ...

@final
class ComponentScrubFinding:
    @property
    def component_kind(self) -> str: ...
    @property
    def finding_type(self) -> str: ...
    @property
    def detail(self) -> str: ...

@final
class SegmentScrubResult:
    @property
    def segment_id(self) -> int: ...
    @property
    def components_ok(self) -> int: ...
    @property
    def bytes_digested(self) -> int: ...
    @property
    def findings(self) -> list[ComponentScrubFinding]: ...

@final
class ScrubReport:
    @property
    def total_components_checked(self) -> int: ...
    @property
    def total_components_ok(self) -> int: ...
    @property
    def total_components_failed(self) -> int: ...
    @property
    def total_bytes_digested(self) -> int: ...
    @property
    def duration_ms(self) -> int: ...
    @property
    def segments(self) -> list[SegmentScrubResult]: ...

@final
class DatabaseScrubFinding:
    @property
    def component_kind(self) -> str: ...
    @property
    def finding_type(self) -> str: ...
    @property
    def severity(self) -> str: ...
    @property
    def detail(self) -> str: ...

@final
class ManifestScrubSummary:
    @property
    def source(self) -> str: ...
    @property
    def segment_count(self) -> int: ...
    @property
    def pending_flush_count(self) -> int: ...
    @property
    def active_wal_generation_id(self) -> int: ...
    @property
    def next_wal_generation_id(self) -> int: ...

@final
class WalScrubResult:
    @property
    def generation_id(self) -> int: ...
    @property
    def role(self) -> str: ...
    @property
    def epoch_id(self) -> int | None: ...
    @property
    def segment_id(self) -> int | None: ...
    @property
    def file_len(self) -> int: ...
    @property
    def durable_len(self) -> int: ...
    @property
    def trailing_bytes(self) -> int: ...
    @property
    def records_checked(self) -> int: ...
    @property
    def bytes_checked(self) -> int: ...
    @property
    def findings(self) -> list[DatabaseScrubFinding]: ...

@final
class OrphanSegmentScrubResult:
    @property
    def segment_id(self) -> int | None: ...
    @property
    def path(self) -> str: ...
    @property
    def components_ok(self) -> int: ...
    @property
    def bytes_digested(self) -> int: ...
    @property
    def semantic_checks_skipped(self) -> bool: ...
    @property
    def findings(self) -> list[ComponentScrubFinding]: ...

@final
class DatabaseScrubReport:
    @property
    def total_components_checked(self) -> int: ...
    @property
    def total_components_ok(self) -> int: ...
    @property
    def total_components_failed(self) -> int: ...
    @property
    def total_bytes_digested(self) -> int: ...
    @property
    def total_wal_records_checked(self) -> int: ...
    @property
    def total_wal_bytes_checked(self) -> int: ...
    @property
    def duration_ms(self) -> int: ...
    @property
    def manifest(self) -> ManifestScrubSummary | None: ...
    @property
    def findings(self) -> list[DatabaseScrubFinding]: ...
    @property
    def segments(self) -> list[SegmentScrubResult]: ...
    @property
    def wal_generations(self) -> list[WalScrubResult]: ...
    @property
    def orphan_segments(self) -> list[OrphanSegmentScrubResult]: ...

@final
class IdArray:
    def __len__(self) -> int: ...
    def __getitem__(self, key: int, /) -> int: ...
    def __iter__(self) -> IdArrayIter: ...
    def __contains__(self, key: object, /) -> bool: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def __lt__(self, value: object, /) -> bool: ...
    def __le__(self, value: object, /) -> bool: ...
    def __gt__(self, value: object, /) -> bool: ...
    def __ge__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]
    def to_list(self) -> list[int]: ...

@final
class IdArrayIter:
    def __iter__(self) -> Self: ...
    def __next__(self) -> int: ...

@final
class IdPageResult:
    @property
    def items(self) -> IdArray: ...
    @property
    def next_cursor(self) -> int | None: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class NodePageResult:
    @property
    def items(self) -> list[NodeView]: ...
    @property
    def next_cursor(self) -> int | None: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class EdgePageResult:
    @property
    def items(self) -> list[EdgeView]: ...
    @property
    def next_cursor(self) -> int | None: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class NeighborPageResult:
    @property
    def items(self) -> list[NeighborEntry]: ...
    @property
    def next_cursor(self) -> int | None: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class TraversalPageResult:
    @property
    def items(self) -> list[TraversalHit]: ...
    @property
    def next_cursor(self) -> TraversalCursor | None: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class PropertyRangePageResult:
    @property
    def items(self) -> IdArray: ...
    @property
    def next_cursor(self) -> PropertyRangeCursor | None: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class PropertyRangeBound:
    def __new__(cls, value: int | float, *, inclusive: bool = True, domain: RangeDomain) -> Self: ...
    @property
    def value(self) -> int | float: ...
    @property
    def inclusive(self) -> bool: ...
    @property
    def domain(self) -> RangeDomain: ...

@final
class PropertyRangeCursor:
    def __new__(cls, value: int | float, node_id: int, *, domain: RangeDomain) -> Self: ...
    @property
    def value(self) -> int | float: ...
    @property
    def node_id(self) -> int: ...
    @property
    def domain(self) -> RangeDomain: ...

@final
class TraversalCursor:
    def __new__(cls, depth: int, last_node_id: int) -> Self: ...
    @property
    def depth(self) -> int: ...
    @property
    def last_node_id(self) -> int: ...

@final
class VelvaRoot:
    def query_node_ids(self, request: Mapping[str, Any] | _ToDict) -> IdPageResult: ...
    def query_nodes(self, request: Mapping[str, Any] | _ToDict) -> NodePageResult: ...
    def query_edge_ids(self, request: Mapping[str, Any] | _ToDict) -> IdPageResult: ...
    def query_edges(self, request: Mapping[str, Any] | _ToDict) -> EdgePageResult: ...
    def explain_node_query(self, request: Mapping[str, Any] | _ToDict) -> dict[str, Any]: ...
    def explain_edge_query(self, request: Mapping[str, Any] | _ToDict) -> dict[str, Any]: ...
    def query_graph_rows(self, request: Mapping[str, Any] | _ToDict) -> dict[str, Any]: ...
    def explain_graph_rows(self, request: Mapping[str, Any] | _ToDict) -> dict[str, Any]: ...
    def query_graph_pipeline(self, request: Mapping[str, Any] | _ToDict) -> dict[str, Any]: ...
    def explain_graph_pipeline(self, request: Mapping[str, Any] | _ToDict) -> dict[str, Any]: ...
    def query_pattern(self, _request: object) -> NoReturn: ...
    def explain_pattern_query(self, _request: object) -> NoReturn: ...
    def set_node_schema(
        self,
        label: str,
        schema: Mapping[str, Any],
        *,
        max_violations: int = 1,
        chunk_size: int = 4096,
        scan_limit: int | None = None,
    ) -> NodeSchemaInfo: ...
    def check_node_schema(
        self,
        label: str,
        schema: Mapping[str, Any],
        *,
        max_violations: int = 100,
        chunk_size: int = 4096,
        scan_limit: int | None = None,
    ) -> SchemaValidationReport: ...
    def drop_node_schema(self, label: str) -> bool: ...
    def get_node_schema(self, label: str) -> NodeSchemaInfo | None: ...
    def list_node_schemas(self) -> list[NodeSchemaInfo]: ...
    def set_edge_schema(
        self,
        label: str,
        schema: Mapping[str, Any],
        *,
        max_violations: int = 1,
        chunk_size: int = 4096,
        scan_limit: int | None = None,
    ) -> EdgeSchemaInfo: ...
    def check_edge_schema(
        self,
        label: str,
        schema: Mapping[str, Any],
        *,
        max_violations: int = 100,
        chunk_size: int = 4096,
        scan_limit: int | None = None,
    ) -> SchemaValidationReport: ...
    def drop_edge_schema(self, label: str) -> bool: ...
    def get_edge_schema(self, label: str) -> EdgeSchemaInfo | None: ...
    def list_edge_schemas(self) -> list[EdgeSchemaInfo]: ...
    def set_graph_schema(
        self,
        schema: Mapping[str, Any],
        *,
        max_violations: int = 1,
        chunk_size: int = 4096,
        scan_limit: int | None = None,
    ) -> GraphSchemaPublishResult: ...
    def alter_graph_schema(
        self,
        operations: Sequence[Mapping[str, Any]],
        *,
        max_violations: int = 1,
        chunk_size: int = 4096,
        scan_limit: int | None = None,
    ) -> GraphSchemaPublishResult: ...
    def check_graph_schema_set(
        self,
        schema: Mapping[str, Any],
        *,
        max_violations: int = 100,
        chunk_size: int = 4096,
        scan_limit: int | None = None,
    ) -> GraphSchemaCheckReport: ...
    def check_graph_schema_add(
        self,
        schema: Mapping[str, Any],
        *,
        max_violations: int = 100,
        chunk_size: int = 4096,
        scan_limit: int | None = None,
    ) -> GraphSchemaCheckReport: ...
    def drop_graph_schema(self) -> GraphSchemaPublishResult: ...
    def get_node(self, id: int) -> NodeView | None: ...
    def get_edge(self, id: int) -> EdgeView | None: ...
    def get_node_by_key(self, label: str, key: str) -> NodeView | None: ...
    def get_edge_by_triple(self, from_id: int, to_id: int, label: str) -> EdgeView | None: ...
    def get_nodes(self, ids: Sequence[int]) -> list[NodeView | None]: ...
    def get_nodes_by_keys(self, keys: list[KeyQuery]) -> list[NodeView | None]: ...
    def get_edges(self, ids: Sequence[int]) -> list[EdgeView | None]: ...
    def shortest_path(
        self,
        from_id: int,
        to_id: int,
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        weight_field: str | None = None,
        at_epoch: int | None = None,
        max_depth: int | None = None,
        max_cost: float | None = None,
    ) -> ShortestPath | None: ...
    def all_shortest_paths(
        self,
        from_id: int,
        to_id: int,
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        weight_field: str | None = None,
        at_epoch: int | None = None,
        max_depth: int | None = None,
        max_cost: float | None = None,
        max_paths: int | None = None,
    ) -> list[ShortestPath]: ...
    def begin_write_txn(self) -> WriteTxn: ...
    def find_nodes(self, label: str, prop_key: str, prop_value: PropValue) -> IdArray: ...
    def nodes_by_labels(self, labels: str | Sequence[str]) -> IdArray: ...
    def get_nodes_by_labels(self, labels: str | Sequence[str]) -> list[NodeView]: ...
    def edges_by_label(self, label: str) -> IdArray: ...
    def get_edges_by_label(self, label: str) -> list[EdgeView]: ...
    def count_nodes_by_labels(self, labels: str | Sequence[str]) -> int: ...
    def count_edges_by_label(self, label: str) -> int: ...
    def find_nodes_by_time_range(self, label: str, from_ms: int, to_ms: int) -> IdArray: ...
    def find_nodes_range(
        self,
        label: str,
        prop_key: str,
        lower: PropertyRangeBound | None = None,
        upper: PropertyRangeBound | None = None,
    ) -> IdArray: ...
    def prune(
        self,
        *,
        max_age_ms: int | None = None,
        max_weight: float | None = None,
        label: str | None = None,
    ) -> PruneResult: ...
    def set_prune_policy(
        self,
        name: str,
        *,
        max_age_ms: int | None = None,
        max_weight: float | None = None,
        label: str | None = None,
    ) -> None: ...
    def remove_prune_policy(self, name: str) -> bool: ...
    def list_prune_policies(self) -> list[NamedPrunePolicy]: ...
    def nodes_by_labels_paged(
        self,
        labels: str | Sequence[str],
        *,
        limit: int | None = None,
        after: int | None = None,
    ) -> IdPageResult: ...
    def edges_by_label_paged(
        self,
        label: str,
        *,
        limit: int | None = None,
        after: int | None = None,
    ) -> IdPageResult: ...
    def get_nodes_by_labels_paged(
        self,
        labels: str | Sequence[str],
        *,
        limit: int | None = None,
        after: int | None = None,
    ) -> NodePageResult: ...
    def get_edges_by_label_paged(
        self,
        label: str,
        *,
        limit: int | None = None,
        after: int | None = None,
    ) -> EdgePageResult: ...
    def find_nodes_paged(
        self,
        label: str,
        prop_key: str,
        prop_value: PropValue,
        *,
        limit: int | None = None,
        after: int | None = None,
    ) -> IdPageResult: ...
    def find_nodes_by_time_range_paged(
        self,
        label: str,
        from_ms: int,
        to_ms: int,
        *,
        limit: int | None = None,
        after: int | None = None,
    ) -> IdPageResult: ...
    def find_nodes_range_paged(
        self,
        label: str,
        prop_key: str,
        lower: PropertyRangeBound | None = None,
        upper: PropertyRangeBound | None = None,
        *,
        limit: int | None = None,
        after: PropertyRangeCursor | None = None,
    ) -> PropertyRangePageResult: ...
    def ingest_mode(self) -> None: ...
    def end_ingest(self) -> CompactionStats | None: ...
    def compact(self) -> CompactionStats | None: ...
    def compact_with_progress(
        self,
        callback: Callable[[CompactionProgress], object],
    ) -> CompactionStats | None: ...
    def neighbors(
        self,
        node_id: int,
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        limit: int | None = None,
        at_epoch: int | None = None,
        decay_lambda: float | None = None,
    ) -> list[NeighborEntry]: ...
    def degrees(
        self,
        node_ids: Sequence[int],
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        at_epoch: int | None = None,
    ) -> dict[int, int]: ...
    def neighbors_batch(
        self,
        node_ids: Sequence[int],
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        at_epoch: int | None = None,
        decay_lambda: float | None = None,
    ) -> dict[int, list[NeighborEntry]]: ...
    def top_k_neighbors(
        self,
        node_id: int,
        k: int,
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        scoring: Scoring = "weight",
        at_epoch: int | None = None,
        decay_lambda: float | None = None,
    ) -> list[NeighborEntry]: ...
    def neighbors_paged(
        self,
        node_id: int,
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        limit: int | None = None,
        after: int | None = None,
        at_epoch: int | None = None,
        decay_lambda: float | None = None,
    ) -> NeighborPageResult: ...
    def traverse(
        self,
        start: int,
        max_depth: int,
        *,
        min_depth: int = 1,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        emit_node_label_filter: LabelFilter | None = None,
        at_epoch: int | None = None,
        decay_lambda: float | None = None,
        limit: int | None = None,
        cursor: TraversalCursor | None = None,
    ) -> TraversalPageResult: ...
    def extract_subgraph(
        self,
        start_node_id: int,
        max_depth: int,
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        node_label_filter: LabelFilter | None = None,
        at_epoch: int | None = None,
    ) -> Subgraph: ...
    def degree(
        self,
        node_id: int,
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        at_epoch: int | None = None,
    ) -> int: ...
    def sum_edge_weights(
        self,
        node_id: int,
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        at_epoch: int | None = None,
    ) -> float: ...
    def avg_edge_weight(
        self,
        node_id: int,
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        at_epoch: int | None = None,
    ) -> float | None: ...
    def is_connected(
        self,
        from_id: int,
        to_id: int,
        *,
        direction: Direction = "outgoing",
        edge_label_filter: Sequence[str] | None = None,
        at_epoch: int | None = None,
        max_depth: int | None = None,
    ) -> bool: ...
    def personalized_pagerank(
        self,
        seed_node_ids: Sequence[int],
        *,
        algorithm: PprAlgorithm | None = None,
        damping_factor: float | None = None,
        max_iterations: int | None = None,
        epsilon: float | None = None,
        approx_residual_tolerance: float | None = None,
        edge_label_filter: Sequence[str] | None = None,
        max_results: int | None = None,
    ) -> PprResult: ...
    def export_adjacency(
        self,
        *,
        node_label_filter: LabelFilter | None = None,
        edge_label_filter: Sequence[str] | None = None,
        include_weights: bool = True,
    ) -> AdjacencyExport: ...
    def connected_components(
        self,
        *,
        edge_label_filter: Sequence[str] | None = None,
        node_label_filter: LabelFilter | None = None,
        at_epoch: int | None = None,
    ) -> dict[int, int]: ...
    def component_of(
        self,
        node_id: int,
        *,
        edge_label_filter: Sequence[str] | None = None,
        node_label_filter: LabelFilter | None = None,
        at_epoch: int | None = None,
    ) -> list[int]: ...
    def ensure_node_property_index(self, label: str, spec: IndexSpec) -> NodePropertyIndexInfo: ...
    def drop_node_property_index(self, label: str, spec: IndexSpec) -> bool: ...
    def list_node_property_indexes(self) -> list[NodePropertyIndexInfo]: ...
    def ensure_edge_property_index(self, label: str, spec: IndexSpec) -> EdgePropertyIndexInfo: ...
    def drop_edge_property_index(self, label: str, spec: IndexSpec) -> bool: ...
    def list_edge_property_indexes(self) -> list[EdgePropertyIndexInfo]: ...
    def list_node_labels(self) -> list[NodeLabelInfo]: ...
    def list_edge_labels(self) -> list[EdgeLabelInfo]: ...
    def upsert_node(
        self,
        labels: str | Sequence[str],
        key: str,
        *,
        props: Mapping[str, PropValue] | None = None,
        weight: float = 1.0,
        dense_vector: Sequence[float] | None = None,
        sparse_vector: Sequence[tuple[int, float]] | None = None,
    ) -> int: ...
    def upsert_edge(
        self,
        from_id: int,
        to_id: int,
        label: str,
        *,
        props: Mapping[str, PropValue] | None = None,
        weight: float = 1.0,
        valid_from: int | None = None,
        valid_to: int | None = None,
    ) -> int: ...
    def delete_node(self, id: int) -> None: ...
    def delete_edge(self, id: int) -> None: ...
    def invalidate_edge(self, id: int, valid_to: int) -> EdgeView | None: ...
    def batch_upsert_nodes(self, nodes: list[NodeInput]) -> list[int]: ...
    def batch_upsert_edges(self, edges: list[EdgeInput]) -> list[int]: ...
    def graph_patch(self, patch: GraphPatch) -> PatchResult: ...
    def batch_upsert_nodes_binary(self, buffer: bytes) -> list[int]: ...
    def batch_upsert_edges_binary(self, buffer: bytes) -> list[int]: ...
    def ensure_node_label(self, label: str) -> int: ...
    def ensure_edge_label(self, label: str) -> int: ...
    def get_node_label_id(self, label: str) -> int | None: ...
    def get_edge_label_id(self, label: str) -> int | None: ...
    def get_node_label(self, label_id: int) -> str | None: ...
    def get_edge_label(self, label_id: int) -> str | None: ...
    def add_node_label(self, node_id: int, label: str) -> bool: ...
    def remove_node_label(self, node_id: int, label: str) -> bool: ...
    def scrub(self) -> ScrubReport: ...
    @staticmethod
    def open(path: str, **kwargs: Unpack[OpenOptions]) -> VelvaRoot: ...
    def close(self, force: bool = False) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None) -> bool: ...
    def stats(self) -> DbStats: ...
    def sync(self) -> None: ...
    def flush(self) -> SegmentInfo | None: ...
    def vector_search(
        self,
        mode: Literal["dense", "sparse", "hybrid"],
        k: int,
        *,
        dense_query: Sequence[float] | None = None,
        sparse_query: Sequence[tuple[int, float]] | None = None,
        label_filter: LabelFilter | None = None,
        ef_search: int | None = None,
        scope_start_node_id: int | None = None,
        scope_max_depth: int | None = None,
        scope_direction: Direction | None = None,
        scope_edge_label_filter: Sequence[str] | None = None,
        scope_at_epoch: int | None = None,
        dense_weight: float | None = None,
        sparse_weight: float | None = None,
        fusion_mode: FusionMode | None = None,
    ) -> list[VectorHit]: ...
    def execute_gql(
        self,
        query: str,
        params: Mapping[str, Any] | None = None,
        *,
        mode: Literal["auto", "read_only"] = "auto",
        allow_full_scan: bool = False,
        max_rows: int | None = None,
        cursor: str | None = None,
        max_cursor_bytes: int | None = None,
        max_mutation_rows: int | None = None,
        max_mutation_ops: int | None = None,
        max_pipeline_rows: int | None = None,
        max_groups: int | None = None,
        max_collect_items: int | None = None,
        max_union_branches: int | None = None,
        max_subquery_invocations: int | None = None,
        max_subquery_depth: int | None = None,
        max_shortest_path_pairs: int | None = None,
        max_intermediate_bindings: int | None = None,
        max_frontier: int | None = None,
        max_path_hops: int | None = None,
        max_paths_per_start: int | None = None,
        max_order_materialization: int | None = None,
        max_skip: int | None = None,
        max_query_bytes: int | None = None,
        max_param_bytes: int | None = None,
        max_ast_depth: int | None = None,
        max_literal_items: int | None = None,
        include_plan: bool = False,
        profile: bool = False,
        compact_rows: bool = False,
        include_vectors: bool = False,
    ) -> dict[str, Any]: ...
    def explain_gql(
        self,
        query: str,
        params: Mapping[str, Any] | None = None,
        *,
        mode: Literal["auto", "read_only"] = "auto",
        allow_full_scan: bool = False,
        max_rows: int | None = None,
        cursor: str | None = None,
        max_cursor_bytes: int | None = None,
        max_mutation_rows: int | None = None,
        max_mutation_ops: int | None = None,
        max_pipeline_rows: int | None = None,
        max_groups: int | None = None,
        max_collect_items: int | None = None,
        max_union_branches: int | None = None,
        max_subquery_invocations: int | None = None,
        max_subquery_depth: int | None = None,
        max_shortest_path_pairs: int | None = None,
        max_intermediate_bindings: int | None = None,
        max_frontier: int | None = None,
        max_path_hops: int | None = None,
        max_paths_per_start: int | None = None,
        max_order_materialization: int | None = None,
        max_skip: int | None = None,
        max_query_bytes: int | None = None,
        max_param_bytes: int | None = None,
        max_ast_depth: int | None = None,
        max_literal_items: int | None = None,
        include_plan: bool = False,
        profile: bool = False,
        compact_rows: bool = False,
        include_vectors: bool = False,
    ) -> dict[str, Any]: ...

@final
class WriteTxn:
    def upsert_node(
        self,
        labels: str | Sequence[str],
        key: str,
        *,
        props: Mapping[str, PropValue] | None = None,
        weight: float = 1.0,
        dense_vector: Sequence[float] | None = None,
        sparse_vector: Sequence[tuple[int, float]] | None = None,
    ) -> dict[str, Any]: ...
    def upsert_node_as(
        self,
        alias: str,
        labels: str | Sequence[str],
        key: str,
        *,
        props: Mapping[str, PropValue] | None = None,
        weight: float = 1.0,
        dense_vector: Sequence[float] | None = None,
        sparse_vector: Sequence[tuple[int, float]] | None = None,
    ) -> dict[str, Any]: ...
    def add_node_label(self, target: Mapping[str, Any], label: str) -> bool: ...
    def remove_node_label(self, target: Mapping[str, Any], label: str) -> bool: ...
    def upsert_edge(
        self,
        from_ref: Mapping[str, Any],
        to_ref: Mapping[str, Any],
        label: str,
        *,
        props: Mapping[str, PropValue] | None = None,
        weight: float = 1.0,
        valid_from: int | None = None,
        valid_to: int | None = None,
    ) -> dict[str, Any]: ...
    def upsert_edge_as(
        self,
        alias: str,
        from_ref: Mapping[str, Any],
        to_ref: Mapping[str, Any],
        label: str,
        *,
        props: Mapping[str, PropValue] | None = None,
        weight: float = 1.0,
        valid_from: int | None = None,
        valid_to: int | None = None,
    ) -> dict[str, Any]: ...
    def delete_node(self, target: Mapping[str, Any]) -> None: ...
    def delete_edge(self, target: Mapping[str, Any]) -> None: ...
    def invalidate_edge(self, target: Mapping[str, Any], valid_to: int) -> None: ...
    def stage(self, operations: list[Mapping[str, Any]]) -> None: ...
    def get_node(self, target: Mapping[str, Any]) -> dict[str, Any] | None: ...
    def get_edge(self, target: Mapping[str, Any]) -> dict[str, Any] | None: ...
    def get_node_by_key(self, label: str, key: str) -> dict[str, Any] | None: ...
    def get_edge_by_triple(
        self,
        from_ref: Mapping[str, Any],
        to_ref: Mapping[str, Any],
        label: str,
    ) -> dict[str, Any] | None: ...
    def commit(self) -> TxnCommitResult: ...
    def rollback(self) -> None: ...

