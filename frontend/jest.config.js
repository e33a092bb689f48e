// Unit tests run in jsdom; TypeScript and JSX go through swc with the classic JSX transform,
// the same one the bundle uses.
const esmPackages = ['@grafana', 'd3', 'd3-.*', 'internmap', 'delaunator', 'robust-predicates', 'rxjs', 'uuid', 'ol',
  'marked', 'react-colorful', 'monaco-promql', 'lodash-es', 'leven', 'nanoid', 'ansicolor'];

module.exports = {
  testEnvironment: 'jsdom',
  // Generous: Grafana's components render slowly in jsdom, and CI shares its cores with C++ builds.
  testTimeout: 30000,
  roots: ['<rootDir>/tests'],
  testMatch: ['**/*.test.ts', '**/*.test.tsx'],
  setupFilesAfterEnv: ['<rootDir>/tests/setup.js'],
  transform: {
    '^.+\\.m?[tj]sx?$': [
      '@swc/jest',
      {
        jsc: {
          parser: { syntax: 'typescript', tsx: true },
          transform: { react: { runtime: 'classic' } },
          target: 'es2020',
        },
      },
    ],
  },
  transformIgnorePatterns: [`node_modules/(?!(${esmPackages.join('|')})/)`],
  moduleNameMapper: {
    '\\.(css|scss|sass)$': 'identity-obj-proxy',
    'react-inlinesvg': '<rootDir>/tests/mocks/inlinesvg.tsx',
  },
};
