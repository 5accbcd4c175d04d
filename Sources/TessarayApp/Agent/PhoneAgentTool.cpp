// The phone tool's definition and JSON Schema, generated from the run limits.

#include "TessarayApp/Agent/AgentPhoneActionDecoder.h"
#include "TessarayApp/Agent/PhoneAgentCoordinator.h"

namespace tessaray {

namespace {

using Object = AgentJSONValue::Object;
using Array = AgentJSONValue::Array;

// The JSON value is built from a double, so the integer is cast; limits up to 2^53 stay exact.
AgentJSONValue limit(std::int64_t value) { return AgentJSONValue(static_cast<double>(value)); }

// Positions are fractions, not pixels: x 0.5, y 0.25 is halfway across and a quarter of the way
// down at any resolution.
AgentJSONValue coordinateSchema() {
    return Object{
        {"type", "number"},
        {"minimum", 0},
        {"maximum", 1},
        {"description",
         "Normalized screenshot coordinate. x increases left-to-right; y increases top-to-bottom, with y=0 at the top "
         "edge."},
    };
}

AgentJSONValue constOp(const char* op) { return Object{{"type", "string"}, {"const", op}}; }

// Since additional properties are refused, an optional field must still be listed in `properties`
// and merely left out of `required`, as the swipe's duration_ms is.
AgentJSONValue actionSchema(Array required, Object properties) {
    return Object{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", std::move(required)},
        {"properties", std::move(properties)},
    };
}

// Builds one variant per kind of action, to be joined by oneOf, which demands exactly one match.
// Each variant pins `op` to values no other variant accepts; that is what separates "open" from
// "button", whose fields are otherwise the same. A new variant needs an `op` of its own, or an
// action could match twice and be rejected.
Array actionSchemas(const AgentRunLimits& limits) {
    Array buttons;
    for (const std::string& name : limits.allowedButtons) buttons.emplace_back(name);  // the set is sorted
    return {
        actionSchema({"op", "x", "y"}, {{"op", constOp("tap")}, {"x", coordinateSchema()}, {"y", coordinateSchema()}}),
        actionSchema({"op", "x", "y", "x1", "y1"},
                     {{"op", constOp("swipe")},
                      {"x", coordinateSchema()},
                      {"y", coordinateSchema()},
                      {"x1", coordinateSchema()},
                      {"y1", coordinateSchema()},
                      {"duration_ms",
                       Object{{"type", "integer"}, {"minimum", 120}, {"maximum", limit(limits.maxSwipeMilliseconds)}}}}),
        actionSchema({"op", "text"},
                     {{"op", constOp("type")},
                      {"text", Object{{"type", "string"}, {"minLength", 1}, {"maxLength", limit(limits.maxTextCharacters)}}}}),
        actionSchema({"op", "name"},
                     {{"op", Object{{"type", "string"}, {"enum", Array{"open", "open_app"}}}},
                      {"name",
                       Object{{"type", "string"}, {"minLength", 1}, {"maxLength", limit(limits.maxAppNameCharacters)}}}}),
        actionSchema({"op", "name"},
                     {{"op", constOp("button")}, {"name", Object{{"type", "string"}, {"enum", std::move(buttons)}}}}),
        actionSchema({"op", "ms"},
                     {{"op", constOp("wait")},
                      {"ms", Object{{"type", "integer"}, {"minimum", 0}, {"maximum", limit(limits.maxWaitMilliseconds)}}}}),
    };
}

}  // namespace

// Wraps the action variants in an array capped by the limits and adds the fields that describe the
// whole step. The array has no minimum length, so the model can report `done` with no actions at
// all.
AgentToolDefinition PhoneAgentCoordinator::phoneTool(const AgentRunLimits& limits) {
    Object properties{
        {"actions",
         Object{{"type", "array"},
                {"maxItems", limit(limits.maxActionsPerStep)},
                {"items", Object{{"oneOf", actionSchemas(limits)}}}}},
        {"done", Object{{"type", "boolean"}}},
        {"checkpoint",
         Object{{"type", "string"},
                {"minLength", 1},
                {"maxLength", 256},
                {"description",
                 "Visible proof of success when done, otherwise the expected screen state after this micro-plan."}}},
        {"summary", Object{{"type", "string"}, {"maxLength", 512}}},
    };
    // `checkpoint` is required in both cases because it serves as proof when done and as the
    // expected screen otherwise; only `summary` may be omitted.
    return AgentToolDefinition{
        phoneToolName,
        "Verify success first, then execute one micro-plan to an observable checkpoint.",
        Object{
            {"type", "object"},
            {"additionalProperties", false},
            {"required", Array{"actions", "done", "checkpoint"}},
            {"properties", std::move(properties)},
        },
    };
}

}  // namespace tessaray
