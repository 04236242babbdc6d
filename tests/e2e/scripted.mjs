// Scripted upstreams of both kinds for tool loops: offered a shell tool, they ask for one
// shell call; given its result, they answer with a final text that repeats the result they
// received (finalText), so a result lost or garbled on the way shows in the answer. A tool
// result that answers no call made earlier in the conversation it came with gets the 400
// the provider would send. Without tools they answer a short text, so the side requests of
// coding agents (titles, checks) get something sane.
// Asked for JSON output, they answer an object with "ok" under each required property of
// the schema they were given (so an answer shows the schema arrived). Each answers
// streamed or whole, as it was asked.
import { admin, sendEvents, sendJSON, startRouter, startServer } from './harness.mjs';

export const SHELL_TOOLS = ['shell', 'Bash', 'run_shell_command', 'exec_command'];
// Writes the file and prints what it wrote, so the tool result carries a known text back.
export const COMMAND = 'echo agent-ok > out.txt && cat out.txt';
export const FINAL_TEXT = 'All done: the file is written.';
// The final answer to the tool results `results` (texts, in the conversation's order).
export const finalText = (...results) => `${FINAL_TEXT} The tool said: ${results.join(' | ')}`;

export const TWO_CALLS = 'run both';
// Asked to narrate, the model says what it is about to do before its tool call, so the
// answer holds a message item as well as the call.
export const NARRATE = 'say what you do';
export const NARRATION = 'I will write the file first.';
export const SECOND_COMMAND = 'echo "second" >> out.txt';

// The shell call's arguments in the form each agent's shell tool takes.
function shellArgs(tool, command = COMMAND) {
  return tool === 'exec_command' ? { cmd: command } : { command, description: 'write the file' };
}

// The JSON answer for a schema: "ok" under each required property.
function jsonFor(schema) {
  return JSON.stringify(Object.fromEntries((schema?.required ?? []).map((k) => [k, 'ok'])));
}

// A tool message's content as text: a string, or the text parts of a list.
function contentText(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((p) => (typeof p === 'string' ? p : p?.text ?? '')).join('');
  return JSON.stringify(content ?? null);
}

// The tool results of a chat conversation, or the first that answers no earlier call.
function openAIResults(messages) {
  const called = new Set();
  const results = [];
  for (const m of messages) {
    if (m.role === 'assistant') for (const c of m.tool_calls ?? []) called.add(c.id);
    if (m.role !== 'tool') continue;
    if (!called.has(m.tool_call_id)) return { stray: String(m.tool_call_id) };
    results.push(contentText(m.content));
  }
  return { results };
}

export function openAIReply(body) {
  const tool = (body.tools ?? []).map((t) => t.function?.name).find((n) => SHELL_TOOLS.includes(n));
  const { results, stray } = openAIResults(body.messages ?? []);
  if (stray !== undefined) return { stray };
  const answered = results.length > 0;
  if (tool && !answered) {
    // Asked to "run both", the model calls the tool twice, one call after the other.
    const two = JSON.stringify(body.messages ?? []).includes(TWO_CALLS);
    const commands = two ? [COMMAND, SECOND_COMMAND] : [COMMAND];
    const calls = commands.map((command) => ({ name: tool, args: JSON.stringify(shellArgs(tool, command)) }));
    const narrate = JSON.stringify(body.messages ?? []).includes(NARRATE);
    return { call: calls[0], calls, ...(narrate && { text: NARRATION }) };
  }
  if (body.response_format?.type === 'json_schema') return { text: jsonFor(body.response_format.json_schema?.schema) };
  return { text: answered ? finalText(...results) : 'ok' };
}

async function openAIUpstream(req, res) {
  if (req.url !== '/chat/completions') {
    sendJSON(res, 404, { error: { message: 'no such route' } });
    return;
  }
  const body = JSON.parse(req.body);
  const reply = openAIReply(body);
  if (reply.stray !== undefined) {
    sendJSON(res, 400, {
      error: {
        message: `Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'. No tool call has the id ${reply.stray}.`,
        type: 'invalid_request_error', param: 'messages', code: null,
      },
    });
    return;
  }
  const base = { id: 'chatcmpl-s', created: 1700000001, model: body.model };
  const usage = { prompt_tokens: 20, completion_tokens: 7, total_tokens: 27 };
  if (!body.stream) {
    const message = reply.call
      ? { role: 'assistant', content: reply.text ?? null, tool_calls: reply.calls.map((c, i) => ({ id: `call_s${i + 1}`, type: 'function', function: { name: c.name, arguments: c.args } })) }
      : { role: 'assistant', content: reply.text };
    sendJSON(res, 200, {
      ...base, object: 'chat.completion', usage,
      choices: [{ index: 0, message, finish_reason: reply.call ? 'tool_calls' : 'stop' }],
    });
    return;
  }
  const chunk = (delta, finish = null) => ({ ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] });
  const events = [chunk({ role: 'assistant', content: '' })];
  if (reply.call) {
    if (reply.text) events.push(chunk({ content: reply.text }));
    // The arguments arrive in pieces, one of them ending inside an escape.
    reply.calls.forEach((call, index) => {
      const args = call.args;
      const cut = args.indexOf('\\') > 0 ? args.indexOf('\\') + 1 : Math.floor(args.length / 2);
      events.push(chunk({ tool_calls: [{ index, id: `call_s${index + 1}`, type: 'function', function: { name: call.name, arguments: '' } }] }));
      events.push(chunk({ tool_calls: [{ index, function: { arguments: args.slice(0, cut) } }] }));
      events.push(chunk({ tool_calls: [{ index, function: { arguments: args.slice(cut) } }] }));
    });
    events.push(chunk({}, 'tool_calls'));
  } else {
    events.push(chunk({ content: reply.text.slice(0, 8) }), chunk({ content: reply.text.slice(8) }), chunk({}, 'stop'));
  }
  events.push({ ...base, object: 'chat.completion.chunk', choices: [], usage }, '[DONE]');
  await sendEvents(res, events, { pauseMs: 5 });
}

// A function response as text: its "output" (or "result", "content") when that is a
// string, else the whole response object as JSON.
function responseText(response) {
  for (const k of ['output', 'result', 'content']) {
    if (typeof response?.[k] === 'string') return response[k];
  }
  return JSON.stringify(response ?? null);
}

// The function responses of a Gemini conversation, or the first that answers no earlier
// call: Gemini pairs them by name (and by id where both carry one).
function geminiResults(contents) {
  const called = [];
  const results = [];
  for (const c of contents) {
    for (const p of c.parts ?? []) {
      if (p.functionCall) called.push(p.functionCall);
      const r = p.functionResponse;
      if (!r) continue;
      const match = called.some((f) => f.name === r.name && (!f.id || !r.id || f.id === r.id));
      if (!match) return { stray: `${r.name}${r.id ? ` (${r.id})` : ''}` };
      results.push(responseText(r.response));
    }
  }
  return { results };
}

function geminiReply(body) {
  const decls = (body.tools ?? []).flatMap((t) => t.functionDeclarations ?? []);
  const tool = decls.map((d) => d.name).find((n) => SHELL_TOOLS.includes(n));
  const { results, stray } = geminiResults(body.contents ?? []);
  if (stray !== undefined) return { stray };
  const answered = results.length > 0;
  if (tool && !answered) {
    const narrate = JSON.stringify(body.contents ?? []).includes(NARRATE);
    return { call: { name: tool, args: shellArgs(tool) }, ...(narrate && { text: NARRATION }) };
  }
  if (body.generationConfig?.responseMimeType === 'application/json') return { text: jsonFor(body.generationConfig.responseSchema) };
  return { text: answered ? finalText(...results) : 'ok' };
}

async function geminiUpstream(req, res) {
  const match = /^\/v1beta\/models\/([^:]+):(generateContent|streamGenerateContent)/.exec(req.url);
  if (!match) {
    sendJSON(res, 404, { error: { code: 404, message: 'not found', status: 'NOT_FOUND' } });
    return;
  }
  const reply = geminiReply(JSON.parse(req.body));
  if (reply.stray !== undefined) {
    sendJSON(res, 400, {
      error: {
        code: 400,
        message: `Please ensure that function response turn comes immediately after a function call turn. No function call matches ${reply.stray}.`,
        status: 'INVALID_ARGUMENT',
      },
    });
    return;
  }
  const usageMetadata = { promptTokenCount: 20, candidatesTokenCount: 7, totalTokenCount: 27 };
  const parts = reply.call ? [...(reply.text ? [{ text: reply.text }] : []), { functionCall: reply.call }] : [{ text: reply.text }];
  const whole = { candidates: [{ content: { role: 'model', parts }, finishReason: 'STOP', index: 0 }], usageMetadata };
  if (match[2] === 'generateContent') {
    sendJSON(res, 200, whole);
    return;
  }
  const first = { candidates: [{ content: { role: 'model', parts: [{ text: 'thinking it over', thought: true }] }, index: 0 }] };
  await sendEvents(res, [first, whole], { pauseMs: 5 });
}

// A router with one model per upstream kind ("tool-open", "tool-gem"), served by the two
// scripted upstreams as custom providers. Gives { router, key, upstreams, close() }.
export async function startToolWorld() {
  const started = [];
  const close = async () => {
    for (const s of started.reverse()) await s.close().catch(() => {});
  };
  try {
    const oa = await startServer(openAIUpstream);
    started.push(oa);
    const gem = await startServer(geminiUpstream);
    started.push(gem);
    // No hub to sync from: the catalog stays empty and the custom models carry the test.
    const router = await startRouter(['-hub', 'http://127.0.0.1:9']);
    started.push({ close: () => router.stop() });
    await admin(router, 'POST', '/custom-providers', { id: 'sx-open', name: 'sx-open', kind: 'openai', base_url: oa.url, api_key: 'k-open', enabled: true });
    await admin(router, 'POST', '/custom-providers', { id: 'sx-gem', name: 'sx-gem', kind: 'gemini', base_url: `${gem.url}/v1beta`, api_key: 'k-gem', enabled: true });
    await admin(router, 'POST', '/custom-models', { id: 'tool-open', provider_id: 'sx-open', upstream_model: 'up-open', enabled: true });
    await admin(router, 'POST', '/custom-models', { id: 'tool-gem', provider_id: 'sx-gem', upstream_model: 'up-gem', enabled: true });
    const { unified_key: key } = await admin(router, 'GET', '/status');
    return { router, key, upstreams: { oa, gem }, close };
  } catch (err) {
    await close();
    throw err;
  }
}
