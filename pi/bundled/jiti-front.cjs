// Stands in the packaged runtime for jiti's entry (lib/jiti.cjs, moved beside it as jiti-full.cjs), which Pi's
// extension loader asks for every extension it loads. jiti imports an ES module file (.mjs) natively, and so does
// this front, without loading jiti at all: jiti's own module took 10-35 ms of each Pi start whose extensions all ship
// prebuilt. Everything else, and a module that fails to import natively (jiti then compiles it), goes to jiti.
const path = require("node:path");

let realCreateJiti;
const createRealJiti = (...args) => (realCreateJiti ??= require("./jiti-full.cjs"))(...args);

const importedNatively = (id) => typeof id === "string" && path.isAbsolute(id) && path.extname(id) === ".mjs";

function createJiti(...args) {
  let real;
  const jiti = () => (real ??= createRealJiti(...args));
  async function importModule(id, options) {
    if (importedNatively(id)) {
      let module;
      try {
        module = await import(id);
      } catch {
        module = undefined;
      }
      if (module !== undefined) return options?.default ? (module?.default ?? module) : module;
    }
    return jiti().import(id, options);
  }
  // jiti's instance is itself a function (its require), with its other methods on it.
  return new Proxy(function jitiFront() {}, {
    apply: (_target, self, callArgs) => Reflect.apply(jiti(), self, callArgs),
    get: (_target, key) => (key === "import" ? importModule : Reflect.get(jiti(), key)),
    has: (_target, key) => key === "import" || Reflect.has(jiti(), key),
  });
}

module.exports = createJiti;
module.exports.createJiti = createJiti;
