-- Streamed chat completion: each wrk "request" is one whole event stream.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"Hello"}]}'
