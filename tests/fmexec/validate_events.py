"""Checks fm-executor-demo's event lines against the request files' schemas (jsonschema)."""
import json
import sys

import jsonschema


def events(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def main(data, schema_events, weather_events):
    schema_request = json.load(open(f"{data}/smollm2_schema_request.json"))
    weather_request = json.load(open(f"{data}/smollm2_weather_request.json"))

    answer = events(schema_events)
    assert answer[0]["action"] == "updateMetadata" and set(answer[0]["metadata"]) == {"modelID", "requestID"}, answer[0]
    texts = [e for e in answer[1:-1] if e["action"] == "appendText"]
    assert texts and len(texts) == len(answer) - 2, answer
    assert answer[-1]["action"] == "updateUsage", answer[-1]
    value = json.loads("".join(e["text"] for e in texts))
    jsonschema.validate(value, schema_request["schema"])
    assert answer[-1]["output"]["totalTokenCount"] > 0

    call = events(weather_events)
    tool_calls = [e for e in call if e["event"] == "toolCalls"]
    assert len(tool_calls) == 1, call
    assert tool_calls[0]["name"] == "get_weather" and len(tool_calls[0]["id"]) == 36, tool_calls[0]
    arguments = json.loads(tool_calls[0]["arguments"])
    jsonschema.validate(arguments, weather_request["tools"][0]["parameters"])
    city = arguments["city"]
    assert any(c.isalpha() for c in city) and not any(c.isdigit() for c in city), city
    assert call[-1]["action"] == "updateUsage", call[-1]
    print("schema answer:", value)
    print("tool call:", tool_calls[0]["name"], arguments)


if __name__ == "__main__":
    main(*sys.argv[1:])
