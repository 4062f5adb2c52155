-- Non-streamed chat completion: model and text that the router sends to the remote upstream.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"gpt-x","messages":[{"role":"user","content":"Hello"}]}'
