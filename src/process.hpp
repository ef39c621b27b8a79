#pragma once

// Process listing, listening-port discovery and process termination.
// The handlers are AgentServer operations declared in server.hpp.
