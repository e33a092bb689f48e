// Parses a metrics text with an independent Prometheus text-format parser and prints the
// families as JSON ({name: {type, metrics}}); exits 1 when the text does not parse or a family
// lacks the plugin prefix, 2 when the parser is not installed.
//   node parse_metrics.mjs FILE
import { readFileSync } from "node:fs";

let parse;
try {
  parse = (await import("parse-prometheus-text-format")).default;
} catch (e) {
  console.error(`parse-prometheus-text-format is not installed in tests/metrics (run scripts/install-npm.sh): ${e.message}`);
  process.exit(2);
}

try {
  const families = parse(readFileSync(process.argv[2], "utf8"));
  const out = {};
  for (const f of families) {
    if (!f.name.startsWith("grafana_plugin_")) throw new Error(`family without the grafana_plugin_ prefix: ${f.name}`);
    out[f.name] = { type: f.type, metrics: f.metrics };
  }
  console.log(JSON.stringify(out));
} catch (e) {
  console.error(`the metrics text does not parse: ${e.message}`);
  process.exit(1);
}
