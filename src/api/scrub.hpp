// Integrity checks: the scrub of an open database or of a closed directory, and the findings it reports.
#pragma once

#include "scrub/database_scrub.hpp"
#include "scrub/scrub_findings.hpp"
