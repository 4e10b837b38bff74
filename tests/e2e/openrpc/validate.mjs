// Validates the service's OpenRPC document against the published OpenRPC meta-schema.
// Usage: node validate.mjs <program that prints the document>
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import Ajv from "ajv";

const require = createRequire(import.meta.url);

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

let openrpcMeta, jsonSchemaMeta;
try {
  // Both packages are CommonJS modules whose schema is the `default` export.
  openrpcMeta = require("@open-rpc/meta-schema").default;
  jsonSchemaMeta = require("@json-schema-tools/meta-schema").default;
} catch (e) {
  fail(`npm packages missing (run scripts/test-deps.sh): ${e.message}`);
}
if (!openrpcMeta?.definitions?.methodObject || !jsonSchemaMeta?.definitions?.JSONSchemaObject) {
  fail("the meta-schema packages did not yield their schemas");
}

const printer = process.argv[2];
if (!printer) fail("usage: node validate.mjs <openrpc_print>");
const text = execFileSync(printer, { encoding: "utf8" });
const doc = JSON.parse(text);

// The OpenRPC meta-schema describes every embedded schema by reference to the JSON Schema
// meta-schema of json-schema.tools, under its id without the trailing slash.
// Formats are annotations only: the server url is a shell-style template, not a literal URI.
const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });
ajv.addMetaSchema(jsonSchemaMeta);
ajv.addSchema({ $ref: jsonSchemaMeta.$id }, jsonSchemaMeta.$id.replace(/\/$/, ""));
const validate = ajv.compile(openrpcMeta);

let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) {
    passed++;
    console.log(`ok   ${name}`);
  } else {
    failed++;
    console.log(`FAIL ${name}${detail ? `\n${detail}` : ""}`);
  }
}

check("document is valid against the OpenRPC meta-schema", validate(doc),
      JSON.stringify(validate.errors, null, 2));

// The meta-schema cannot say that method names are unique; the OpenRPC specification requires it.
const names = doc.methods.map((m) => m.name);
check("49 methods with unique names", names.length === 49 && new Set(names).size === 49,
      `names: ${names.join(", ")}`);

// Controls: the validator must really look inside the document, down to the embedded schemas.
const mutations = {
  "unknown OpenRPC version": (d) => { d.openrpc = "0.9.0"; },
  "method without params": (d) => { delete d.methods[3].params; },
  "parameter without schema": (d) => { delete d.methods[3].params[0].schema; },
  "required given as text": (d) => { d.methods[3].params[0].required = "true"; },
  "schema type that is no type name": (d) => { d.methods[3].params[0].schema.type = "text"; },
  "nullable type list with a number": (d) => { d.methods[5].result.schema.properties.count.type = [1]; },
  "info without title": (d) => { delete d.info.title; },
};
for (const [name, mutate] of Object.entries(mutations)) {
  const copy = structuredClone(doc);
  mutate(copy);
  check(`a document with ${name} is refused`, !validate(copy));
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
