// The Claude Code adapter's pure translations, on shapes the real agent rarely shows in a test run.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    answeredInput, canSkipPermissions, failureOf, questionForm, resumePointAfter, sessionModes,
} from "../../../adapters/claude/translate.mjs";

const assistant = (uuid, id, content = [{ type: "text", text: "…" }]) => ({ type: "assistant", uuid, message: { id, content } });
const user = (uuid, content) => ({ type: "user", uuid, message: { content } });

test("the resume point is the last entry before the person's next message", () => {
    const conversation = [
        user("u1", "first"),
        assistant("a1", "msg_1"),
        assistant("a2", "msg_1", [{ type: "tool_use", id: "t1" }]),
        user("r1", [{ type: "tool_result", tool_use_id: "t1" }]),
        assistant("a3", "msg_2"),
        user("u2", [{ type: "text", text: "second" }]),
        assistant("a4", "msg_3"),
    ];
    const cases = [
        ["msg_1", "a3", "a message's tool results and the answer after them stay"],
        ["msg_2", "a3", "the turn's last message"],
        ["a3", "a3", "an entry's own uuid names it too"],
        ["msg_3", "a4", "the conversation's last message"],
        ["msg_none", null, "an id the conversation does not hold"],
    ];
    for (const [id, wanted, what] of cases) assert.equal(resumePointAfter(conversation, id), wanted, what);
});

test("a question's answers go back in the tool's input; nothing answered gives none", () => {
    const input = {
        questions: [
            { question: "Which colour?", header: "Colour", multiSelect: false, options: [{ label: "Teal", description: "" }, { label: "Amber", description: "" }] },
            { question: "Which parts?", header: "Parts", multiSelect: true, options: [{ label: "Head", description: "" }, { label: "Foot", description: "" }] },
        ],
    };
    const form = questionForm(input);
    assert.equal(form.message, "Which colour?\nWhich parts?");
    assert.equal(form.requestedSchema.properties["Which parts?"].type, "array");
    assert.deepEqual(form.requestedSchema.properties["Which parts?"].items.anyOf.map((o) => o.const), ["Head", "Foot"]);
    assert.deepEqual(answeredInput(input, { "Which colour?": "Teal", "Which parts?": ["Head", "Foot"] }).answers,
        { "Which colour?": "Teal", "Which parts?": "Head, Foot" });
    for (const content of [null, {}, { "Which colour?": "" }, { "Some other question?": "Teal" }])
        assert.equal(answeredInput(input, content), null, JSON.stringify(content));
});

test("failed runs, and where the bypass mode can be granted", () => {
    const cases = [
        [{ is_error: false, subtype: "success" }, "authentication_failed", null],
        [{ is_error: true, subtype: "success" }, "authentication_failed", "auth"],
        [{ is_error: true, subtype: "success" }, "invalid_request", "other"],
        [{ is_error: true, subtype: "error_during_execution" }, null, "other"],
        [{ is_error: true, subtype: "error_max_turns" }, null, null],
    ];
    for (const [result, last, wanted] of cases) assert.equal(failureOf(result, last), wanted, JSON.stringify([result, last]));
    assert.equal(canSkipPermissions(0, {}), false);
    assert.equal(canSkipPermissions(0, { IS_SANDBOX: "true" }), false);
    assert.equal(canSkipPermissions(0, { IS_SANDBOX: "1" }), true);
    assert.equal(canSkipPermissions(1000, {}), true);
    assert.ok(!sessionModes(false).some((m) => m.id === "bypassPermissions"));
});
