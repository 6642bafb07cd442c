// Compiles a JSON Schema (draft 2020-12) with ajv and judges data with it, for the tests that
// compare our validator with ajv's. Reads JSON lines on standard input: the schema first, then
// one datum a line; prints "valid" or "invalid" a line for each datum.
import { createInterface } from "node:readline";
import AjvModule from "ajv/dist/2020.js";

const Ajv2020 = AjvModule.default ?? AjvModule;
const ajv = new Ajv2020({ strict: false, allErrors: false });
let validate = null;
const out = [];
for await (const line of createInterface({ input: process.stdin, crlfDelay: Infinity })) {
  if (line.trim() === "") continue;
  const value = JSON.parse(line);
  if (validate === null) {
    validate = ajv.compile(value);
  } else {
    out.push(validate(value) ? "valid" : "invalid");
  }
}
process.stdout.write(out.map((v) => v + "\n").join(""));
