// Lint of the UI: React's rules of hooks, over the code that runs React (the app and its unit tests;
// the browser tests and benches drive a page from Node and only borrow the "use" prefix).
// Formatting is Prettier's (.prettierrc.json).
import tsParser from "@typescript-eslint/parser";
import reactHooks from "eslint-plugin-react-hooks";

export default [
  { ignores: ["dist/", "dist-meta/", "build-ssr/", "test-results/", "tests/e2e/", "tests/support/", "bench/", "scripts/"] },
  {
    files: ["src/**/*.{ts,tsx}", "tests/unit/**/*.{ts,tsx}"],
    languageOptions: {
      parser: tsParser,
      parserOptions: { ecmaFeatures: { jsx: true } },
    },
    // The sources also carry directives for core rules this config does not run.
    linterOptions: { reportUnusedDisableDirectives: "off" },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
];
