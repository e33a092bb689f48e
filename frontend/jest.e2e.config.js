// The frontend's variable and annotation paths against the real plugin binary and the stand-in
// service (both from scripts/build.sh): `npm run test:e2e`, run by scripts/test-extra.sh.
const base = require('./jest.config');

module.exports = { ...base, roots: ['<rootDir>/tests-e2e'] };
