// The segment's component model in one include: kinds and availability states, digests and semantic
// fingerprints, and the identity header of component files.
#pragma once

#include "segment/component_digest.hpp"
#include "segment/component_identity.hpp"
#include "segment/component_kind.hpp"
