// Structured output with each official SDK, whole and streamed, in front of an openai-kind
// and a gemini-kind scripted upstream: the OpenAI SDK's json_schema response format (chat
// completions) and text format (Responses), the Anthropic SDK's output_config.format, and
// @google/genai's responseMimeType with a responseSchema. The upstream must receive the
// schema in its own protocol's member, and the client's own parsing must give the object.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import Anthropic from '@anthropic-ai/sdk';
import { jsonSchemaOutputFormat } from '@anthropic-ai/sdk/helpers/json-schema';
import { GoogleGenAI, Type } from '@google/genai';
import OpenAI from 'openai';

import { startToolWorld } from './scripted.mjs';

const CITY = {
  type: 'object',
  properties: { city: { type: 'string' }, country: { type: 'string' } },
  required: ['city', 'country'],
  additionalProperties: false,
};
// What the scripted upstreams answer to a schema: "ok" under each required property.
const WANT = { city: 'ok', country: 'ok' };
const QUESTION = 'Where is the Eiffel tower?';

let world;
before(async () => {
  world = await startToolWorld();
}, { timeout: 60000 });
after(async () => {
  await world?.close();
});

const openai = () => new OpenAI({ apiKey: world.key, baseURL: `${world.router.url}/v1`, maxRetries: 0, timeout: 30000 });
const anthropic = () => new Anthropic({ apiKey: world.key, baseURL: world.router.url, maxRetries: 0, timeout: 30000 });
const genai = () => new GoogleGenAI({ apiKey: world.key, httpOptions: { baseUrl: world.router.url } });

// Each client's call: gives the object the SDK parsed (or, where the SDK leaves it to the
// caller, the answer's text read as JSON).
const CLIENTS = {
  'OpenAI chat completions': async (model, stream) => {
    const params = {
      model,
      messages: [{ role: 'user', content: QUESTION }],
      response_format: { type: 'json_schema', json_schema: { name: 'place', schema: CITY, strict: true } },
    };
    if (!stream) return (await openai().chat.completions.parse(params)).choices[0].message.parsed;
    // The SDK parses a stream only for the formats its own helpers make (zod).
    const completion = await openai().chat.completions.stream(params).finalChatCompletion();
    return JSON.parse(completion.choices[0].message.content);
  },
  'OpenAI Responses': async (model, stream) => {
    const params = {
      model,
      input: QUESTION,
      text: { format: { type: 'json_schema', name: 'place', schema: CITY, strict: true } },
    };
    if (!stream) return (await openai().responses.parse(params)).output_parsed;
    return JSON.parse((await openai().responses.stream(params).finalResponse()).output_text);
  },
  Anthropic: async (model, stream) => {
    const params = {
      model,
      max_tokens: 1024,
      messages: [{ role: 'user', content: QUESTION }],
      output_config: { format: jsonSchemaOutputFormat(CITY) },
    };
    const message = stream
      ? await anthropic().messages.stream(params).finalMessage()
      : await anthropic().messages.parse(params);
    return message.parsed_output;
  },
  '@google/genai': async (model, stream) => {
    const params = {
      model,
      contents: QUESTION,
      config: {
        responseMimeType: 'application/json',
        responseSchema: {
          type: Type.OBJECT,
          properties: { city: { type: Type.STRING }, country: { type: Type.STRING } },
          required: ['city', 'country'],
        },
      },
    };
    if (!stream) return JSON.parse((await genai().models.generateContent(params)).text);
    let text = '';
    for await (const chunk of await genai().models.generateContentStream(params)) text += chunk.text ?? '';
    return JSON.parse(text);
  },
};

// The schema as the upstream got it, from its own protocol's member.
function schemaUpstream(model, body) {
  if (model === 'tool-open') {
    assert.equal(body.response_format?.type, 'json_schema', JSON.stringify(body));
    return body.response_format.json_schema.schema;
  }
  assert.equal(body.generationConfig?.responseMimeType, 'application/json', JSON.stringify(body));
  return body.generationConfig.responseSchema;
}

describe('structured output through each SDK', () => {
  for (const [client, call] of Object.entries(CLIENTS)) {
    for (const model of ['tool-open', 'tool-gem']) {
      for (const stream of [false, true]) {
        test(`${client}, ${model}, ${stream ? 'streamed' : 'whole'}`, async () => {
          const upstream = model === 'tool-open' ? world.upstreams.oa : world.upstreams.gem;
          const before = upstream.requests.length;
          const parsed = await call(model, stream);
          assert.deepEqual(parsed, WANT);
          const sent = upstream.requests.slice(before);
          assert.equal(sent.length, 1, sent.map((r) => r.url).join(', '));
          const schema = schemaUpstream(model, JSON.parse(sent[0].body));
          assert.deepEqual(schema.required, ['city', 'country']);
          assert.deepEqual(Object.keys(schema.properties).sort(), ['city', 'country']);
          assert.equal(String(schema.properties.city.type).toLowerCase(), 'string');
        });
      }
    }
  }
});
