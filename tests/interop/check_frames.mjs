// Decodes the Arrow files of write_test_frames (and the committed golden file) with the
// apache-arrow package, an Arrow implementation independent of ours, and checks types, nulls,
// values and metadata. The expectations mirror write_frames.cc: keep the two in step.
//   node check_frames.mjs <write_test_frames binary> <output dir> <golden .arrow file>
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

let arrow;
try {
  arrow = await import('apache-arrow');
} catch (err) {
  console.error('apache-arrow is not installed in tests/interop (run scripts/install-npm.sh):', err.message);
  process.exit(1);
}

const [writer, outDir, golden] = process.argv.slice(2);
if (!writer || !outDir || !golden) {
  console.error('usage: node check_frames.mjs <write_test_frames> <output dir> <golden file>');
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });
// On a cross build the writer runs under the emulator that scripts/test-arm.sh names.
const emulator = (process.env.ZK_TEST_EMULATOR || '').split(' ').filter(Boolean);
execFileSync(emulator[0] ?? writer, [...emulator.slice(1), ...(emulator.length ? [writer] : []), outDir],
  { stdio: 'inherit' });

// Opens an Arrow IPC file. Field metadata comes from the reader's (footer) schema: the JS
// library merges the metadata of same-named fields in each batch's own schema.
function open(path) {
  const bytes = readFileSync(path);
  const reader = arrow.RecordBatchReader.from(bytes);
  reader.open();
  assert.ok(reader.isFile(), `${path}: not read as an IPC file`);
  const schema = reader.schema;  // iterating closes the reader
  const footerBatches = reader.numRecordBatches;
  const batches = [...reader];
  return {
    schema,
    batches,
    footerBatches,  // record batches the footer lists (iteration makes up an empty one when 0)
    meta: Object.fromEntries(schema.metadata),
    numRows: batches.reduce((n, b) => n + b.numRows, 0),
    // Column i across batches: null for null slots, BigInt for 64-bit integers and timestamps
    // (the raw nanoseconds), otherwise what the library reads.
    cells(i) {
      const out = [];
      for (const batch of batches) {
        const vector = batch.getChildAt(i);
        for (const data of vector.data) {
          for (let j = 0; j < data.length; ++j) {
            if (!vector.isValid(out.length)) out.push(null);
            else if (data.values instanceof BigInt64Array) out.push(data.values[data.offset + j]);
            else out.push(vector.get(out.length));
          }
        }
      }
      return out;
    },
    nullCount(i) {
      return batches.reduce((n, b) => n + b.getChildAt(i).nullCount, 0);
    },
  };
}

const T = arrow.Type;
const types = {
  time: (t) => t.typeId === T.Timestamp && t.unit === arrow.TimeUnit.NANOSECOND && !t.timezone,
  string: (t) => t.typeId === T.Utf8,
  int32: (t) => t.typeId === T.Int && t.bitWidth === 32 && t.isSigned,
  int64: (t) => t.typeId === T.Int && t.bitWidth === 64 && t.isSigned,
  float64: (t) => t.typeId === T.Float && t.precision === arrow.Precision.DOUBLE,
  bool: (t) => t.typeId === T.Bool,
};

// Checks one field: [name, type, nullable, field metadata, values].
function checkField(file, i, [name, type, nullable, metadata, values]) {
  const field = file.schema.fields[i];
  const where = `field ${i} (${name})`;
  assert.equal(field.name, name, `${where}: name`);
  assert.ok(types[type](field.type), `${where}: type ${field.type} is not ${type}`);
  assert.equal(field.nullable, nullable, `${where}: nullable`);
  assert.deepEqual(Object.fromEntries(field.metadata), metadata, `${where}: metadata`);
  if (values !== undefined) {
    assert.deepStrictEqual(file.cells(i), values, `${where}: values`);
    assert.equal(file.nullCount(i), values.filter((v) => v === null).length, `${where}: null count`);
  }
}

function check(name, fn) {
  fn();
  console.log(`ok - ${name}`);
}

const num = { tstype: 'number' };

check('every field type with nulls, labels, config and metadata', () => {
  const f = open(join(outDir, 'all_types.arrow'));
  assert.equal(f.footerBatches, 1);
  assert.equal(f.numRows, 3);
  assert.equal(f.meta.name, 'interop');
  assert.equal(f.meta.refId, 'A');
  assert.deepStrictEqual(JSON.parse(f.meta.meta), {
    typeVersion: [0, 0],
    custom: { ColumnTypes: ['timestamp', 'string'] },
    notices: [
      { severity: 'warning', text: 'careful' },
      { severity: 'error', text: 'bad', link: 'https://example.invalid/help', inspect: 3 },
    ],
    executedQueryString: 'events | where x < 5',
  });
  const fields = [
    ['time', 'time', false, { tstype: 'time', config: '{"unit":"ns"}' }, [0n, 1700000000123456789n, -1n]],
    ['time?', 'time', true, { tstype: 'time' }, [1700000000000000000n, null, 1n]],
    ['s', 'string', false, { tstype: 'string' }, ['', 'h\u00e9llo', 'a<b&c']],
    ['s?', 'string', true, { tstype: 'string' }, [null, 'x', null]],
    ['i32', 'int32', false, num, [-2147483648, 0, 2147483647]],
    ['i32?', 'int32', true, num, [null, 7, null]],
    ['i64', 'int64', false, { ...num, labels: '{"dc":"eu","host":"a"}' },
      [-9223372036854775808n, 9007199254740993n, 9223372036854775807n]],
    ['i64?', 'int64', true, num, [1n, null, -1n]],
    ['f64', 'float64', false, { ...num, labels: '{}' }, [1.5, NaN, -Infinity]],
    ['f64?', 'float64', true, num, [null, null, null]],
    ['b', 'bool', false, { tstype: 'boolean', config: '{}' }, [true, false, true]],
    ['b?', 'bool', true, { tstype: 'boolean' }, [false, null, true]],
  ];
  assert.equal(f.schema.fields.length, fields.length);
  fields.forEach((want, i) => checkField(f, i, want));
});

check('zero rows: the schema and no record batch', () => {
  const f = open(join(outDir, 'zero_rows.arrow'));
  assert.equal(f.footerBatches, 0);
  assert.deepEqual(f.meta, { name: 'empty', refId: 'B' });
  [
    ['time', 'time', true, { tstype: 'time' }],
    ['value', 'float64', true, num],
    ['tag', 'string', false, { tstype: 'string' }],
  ].forEach((want, i) => checkField(f, i, want));
});

check('no fields: metadata only', () => {
  const f = open(join(outDir, 'no_fields.arrow'));
  assert.equal(f.schema.fields.length, 0);
  assert.equal(f.footerBatches, 0);
  assert.equal(f.meta.name, '');
  assert.equal(f.meta.refId, 'C');
  assert.deepStrictEqual(JSON.parse(f.meta.meta), {
    typeVersion: [0, 0],
    notices: [{ severity: 'info', text: 'nothing' }],
  });
});

check('2,000 rows: bitmaps and offsets across many bytes', () => {
  const f = open(join(outDir, 'big.arrow'));
  const n = [];
  const s = [];
  for (let i = 0; i < 2000; ++i) {
    n.push(i % 3 === 0 ? null : BigInt(i));
    s.push(i % 5 === 0 ? null : `r${i}`);
  }
  checkField(f, 0, ['n', 'int64', true, num, n]);
  checkField(f, 1, ['s', 'string', true, { tstype: 'string' }, s]);
});

check('a wide time series from the long-to-wide conversion', () => {
  const f = open(join(outDir, 'wide.arrow'));
  assert.deepStrictEqual(JSON.parse(f.meta.meta), { type: 'timeseries-wide', typeVersion: [0, 1] });
  assert.equal(f.meta.refId, '');
  [
    ['time', 'time', false, { tstype: 'time' }, [0n, 60000000000n]],
    ['v', 'float64', false, { ...num, labels: '{"host":"a"}' }, [2, 0]],
    ['v', 'float64', false, { ...num, labels: '{"host":"b"}' }, [1, 3]],
  ].forEach((want, i) => checkField(f, i, want));
});

check('the committed golden file', () => {
  const f = open(golden);
  assert.equal(f.meta.name, 'all types');
  assert.equal(f.meta.refId, 'B');
  assert.equal(f.numRows, 4);
  const names = ['string', 'nullable string', 'time', 'nullable time', 'int32', 'nullable int32', 'int64',
    'nullable int64', 'float64', 'nullable float64', 'bool', 'nullable bool'];
  assert.deepEqual(f.schema.fields.map((x) => x.name), names);
  names.forEach((name, i) => {
    const field = f.schema.fields[i];
    assert.ok(types[name.replace('nullable ', '')](field.type), `${name}: type ${field.type}`);
    assert.equal(field.nullable, name.startsWith('nullable'), `${name}: nullable`);
    assert.equal(f.nullCount(i), field.nullable ? 1 : 0, `${name}: null count`);
    if (field.nullable) assert.equal(f.cells(i)[1], null, `${name}: row 1 is null`);
  });
  assert.deepStrictEqual(f.cells(0), ['row 0 \u00e9', 'row 1 \u00e9', '', 'row 3 \u00e9']);
});
