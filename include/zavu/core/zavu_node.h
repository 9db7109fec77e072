#pragma once

// The node. It has no state yet.

struct ZavuNode {};
