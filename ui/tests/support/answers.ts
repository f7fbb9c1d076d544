// Answers the stand-in companion programs give a set-up user, for tests that start from one of them.

export const OPENAI_PROFILE = {
  id: 1,
  name: "OpenAI",
  kind: "builtin",
  provider_id: "openai",
  base_url: null,
  model_id: "gpt-5.1",
  reasoning_effort: "medium",
  context_window: 400000,
  max_tokens: 128000,
  is_default: true,
  configured: true,
  credential_configured: true,
  has_api_key: true,
  status: "ready",
  discovered_models: [],
};

export const CAPTURE_STATUS_UP = {
  availability: "available",
  error: null,
  capture_enabled: true,
  platform_supported: true,
  raw_input_permission: "granted",
  kovaak_process_present: false,
  runtime_health: "healthy",
  telemetry_capture: { restart_exhausted: false, run_cuts_in_flight: 0 },
};
