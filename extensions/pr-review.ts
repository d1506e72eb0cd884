/**
 * pr-review: the Pi extension that orvik-review-agent loads with
 * `--extension <dir>/pr-review.ts`.
 *
 * It gives the model one tool, `pr_report_phase_result`, whose arguments are
 * the phase result that orvik-review-agent reads back from Pi's event stream
 * (the `tool_execution_start` and `message_update`/`toolcall_end` lines).
 * The tool itself only acknowledges the report: orvik validates, places and
 * deduplicates the findings on its own side, so nothing here may change what
 * the arguments say. The descriptions are what the model sees; they spell out
 * the rules that orvik's validation enforces, so that a finding is not thrown
 * away after the model has done the work.
 *
 * Install: copy this file to `$PI_CODING_AGENT_DIR/extensions/pr-review.ts`,
 * or point orvik at its folder with `--extension-dir` / `PI_EXTENSION_DIR`.
 * Written for @mariozechner/pi-coding-agent 0.73.1.
 */

import type { ExtensionAPI } from "@mariozechner/pi-coding-agent";
import { StringEnum } from "@mariozechner/pi-ai";
import { Type } from "typebox";

const TOOL_NAME = "pr_report_phase_result";

const PHASES = ["file_analysis", "cross_file_analysis", "final_analysis"] as const;
const SEVERITIES = ["critical", "high", "medium", "low", "nit"] as const;
const CATEGORIES = [
	"security",
	"correctness",
	"performance",
	"reliability",
	"maintainability",
	"testing",
	"documentation",
	"configuration",
	"build",
] as const;

const Anchor = Type.Object(
	{
		near_text: Type.String({
			minLength: 1,
			description:
				"Required. A short piece of text copied exactly, character for character, from ONE added line of the " +
				"diff (a line that starts with '+', without that '+'). Orvik searches the added lines for it to place " +
				"the comment, so do not paraphrase, do not join lines, do not copy removed or context lines.",
		}),
		fallback_near_text: Type.Optional(
			Type.String({
				description:
					"Optional second search text, also copied from an added line, used when near_text is not found.",
			}),
		),
		symbol: Type.Optional(
			Type.String({ description: "Optional name of the function, type or variable the finding is about." }),
		),
		prefer_changed_line: Type.Optional(
			Type.Boolean({ description: "True to place the comment on a changed line rather than a context line." }),
		),
	},
	{ description: "Where the comment goes: text that identifies one added line of the diff." },
);

const Evidence = Type.Object(
	{
		verified_files: Type.Optional(
			Type.Array(Type.String(), { description: "Files you read to confirm the finding." }),
		),
		gitnexus_queries: Type.Optional(
			Type.Array(Type.String(), { description: "Code-search queries you ran to confirm the finding." }),
		),
		notes: Type.Optional(Type.Array(Type.String(), { description: "Short notes on how you checked it." })),
	},
	{ description: "What you checked before reporting. Carried along, not shown as code." },
);

const Finding = Type.Object({
	severity: StringEnum(SEVERITIES, {
		description: "Lower case: critical, high, medium, low or nit.",
	}),
	category: StringEnum(CATEGORIES, {
		description:
			"Lower case: security, correctness, performance, reliability, maintainability, testing, documentation, " +
			"configuration or build.",
	}),
	file_path: Type.String({
		minLength: 1,
		description:
			"Path of the changed file exactly as the prompt's 'File:' line gives it (no './' prefix, no leading '/').",
	}),
	title: Type.String({
		minLength: 1,
		maxLength: 90,
		description:
			"One line, at most 90 bytes (UTF-8), naming the problem. No line numbers or line ranges, no file name " +
			"with a line suffix, no trailing 'line 12'.",
	}),
	description: Type.String({
		minLength: 1,
		maxLength: 1000,
		description:
			"What is wrong and why, in prose, at most 1000 bytes. Do not paste code: no line may start with a tab " +
			"or with four or more spaces. Name identifiers inline instead of quoting blocks.",
	}),
	impact: Type.String({ minLength: 1, description: "What goes wrong for users or maintainers if it stays." }),
	suggested_fix: Type.String({
		minLength: 1,
		description: "How to fix it, in words; a short inline identifier or expression is fine, a code block is not.",
	}),
	anchor: Anchor,
	confidence: Type.String({
		minLength: 1,
		description: "How sure you are: high, medium or low.",
	}),
	evidence: Type.Optional(Evidence),
});

const ContextRequest = Type.Object({
	type: Type.String({ description: "What you need: file, symbol or search." }),
	value: Type.String({ description: "The path, symbol name or search text." }),
	reason: Type.String({ description: "Why it would change the review." }),
});

const PhaseResult = Type.Object({
	phase: StringEnum(PHASES, {
		description:
			"file_analysis for a single changed file, cross_file_analysis for the cross-file prompt, final_analysis " +
			"for a closing summary.",
	}),
	file_path: Type.Optional(
		Type.String({ description: "For file_analysis: the path from the prompt's 'File:' line." }),
	),
	findings: Type.Array(Finding, {
		description: "Problems found in the added or changed code. An empty list when there is nothing to report.",
	}),
	positive_notes: Type.Optional(
		Type.Array(Type.String(), { description: "Short notes on what the change does well." }),
	),
	context_requests: Type.Optional(
		Type.Array(ContextRequest, { description: "More context that would let you judge better." }),
	),
	symbols_observed: Type.Optional(
		Type.Array(Type.String(), { description: "Exported names the change touches, for the cross-file pass." }),
	),
	phase_complete: Type.Optional(
		Type.Boolean({
			description:
				"True when this call is your last report for the current prompt. False if you will call " +
				`${TOOL_NAME} again for the same prompt.`,
		}),
	),
});

export default function (pi: ExtensionAPI) {
	pi.registerTool({
		name: TOOL_NAME,
		label: "Report review result",
		description:
			"Report the result of one review phase to orvik-review-agent: the findings for the changed file of the " +
			"prompt (phase file_analysis) or for the cross-file pass (phase cross_file_analysis). Only findings " +
			"reported through this tool reach the review; findings written as plain text are lost. Call it once per " +
			"prompt with every finding, or with an empty findings list when there is nothing to report. The " +
			"overview of a change that comes first needs no report: answer it with a short text and wait for the " +
			"file prompts.",
		promptSnippet: "Report review findings for the current phase to orvik-review-agent",
		promptGuidelines: [
			`Report review findings only through ${TOOL_NAME}; text answers are not read as findings.`,
			`In ${TOOL_NAME}, copy anchor.near_text exactly from one added ('+') line of the diff, without the '+'.`,
			`In ${TOOL_NAME}, keep each title to one line of at most 90 bytes, without line numbers.`,
			`In ${TOOL_NAME}, describe problems in prose; never paste code lines into description.`,
			`Call ${TOOL_NAME} once per file prompt and once for the cross-file prompt, with phase_complete true; do not call it for the change overview.`,
		],
		parameters: PhaseResult,

		async execute(_toolCallId, params) {
			const count = params.findings.length;
			const noun = count === 1 ? "finding" : "findings";
			// Ending the turn here saves a model round trip that would only say
			// "done"; a report marked incomplete leaves room for another call.
			return {
				content: [{ type: "text", text: `Recorded ${count} ${noun} for ${params.phase}.` }],
				details: { phase: params.phase, findings: count },
				terminate: params.phase_complete !== false,
			};
		},
	});
}
