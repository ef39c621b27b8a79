#pragma once

// The crontab text model, crontab access and the cron endpoints.
// The handlers are AgentServer operations declared in server.hpp.
