// A stand-in for the program's window.tavrin bridge, controlled by the test through
// window.__fake. Installed before the page's own scripts run.
(() => {
  const fake = {
    config: null, // set by the test through window.__fakeConfig
    calls: [], // every invoke and shell call, in order: {name, args}
    listeners: {},
    testResult: { ok: true, value: [] },
    deferTests: false,
    deferred: [], // pending test_ollama_connection answers when deferTests
    setRootResult: { ok: true },
    pickResult: null,
    autostartOk: true,
    configProblem: null, // what get_config_problem answers
    loginItem: true, // whether the login item exists, as autostartEnabled() answers
    descriptionStats: { describable: 0, described: 0, running: false }, // get_description_stats
    describeResult: { ok: true, value: { total: 0 } }, // what describe_rest answers
    emit(event, payload) {
      for (const cb of this.listeners[event] || []) cb({ event, payload });
    },
    settleTests() {
      const list = this.deferred.splice(0);
      for (const d of list) d();
    },
  };
  window.__fake = fake;
  const answer = (r) => (r.ok ? Promise.resolve(r.value ?? null) : Promise.reject(r.error));
  window.tavrin = {
    invoke(name, args) {
      fake.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
      switch (name) {
        case "get_config":
          return fake.config ? Promise.resolve(JSON.parse(JSON.stringify(fake.config))) : Promise.reject("no config");
        case "update_config": {
          const p = args.partial;
          if (p && typeof p === "object" && !Array.isArray(p))
            for (const [k, v] of Object.entries(p)) if (k !== "token") fake.config[k] = v;
          return Promise.resolve(null);
        }
        case "test_ollama_connection":
          if (fake.deferTests)
            return new Promise((resolve, reject) => {
              fake.deferred.push(() => answer(fake.testResult).then(resolve, reject));
            });
          return answer(fake.testResult);
        case "set_root_path":
          return answer(fake.setRootResult);
        case "get_config_problem":
          return Promise.resolve(JSON.parse(JSON.stringify(fake.configProblem)));
        case "get_description_stats":
          return Promise.resolve(JSON.parse(JSON.stringify(fake.descriptionStats)));
        case "describe_rest":
          return answer(fake.describeResult);
        case "rebuild_embeddings":
          return fake.config.ollamaEmbeddingModel ? Promise.resolve(null) : Promise.reject("No embedding model configured");
        default:
          return Promise.reject("unknown command " + name);
      }
    },
    listen(event, cb) {
      (fake.listeners[event] ||= []).push(cb);
      return () => {};
    },
    pickFolder(start) {
      fake.calls.push({ name: "#pickFolder", args: { start } });
      return Promise.resolve(fake.pickResult);
    },
    setAutostart(enabled) {
      fake.calls.push({ name: "#setAutostart", args: { enabled } });
      if (!fake.autostartOk) return Promise.reject("denied");
      fake.loginItem = enabled;
      return Promise.resolve(null);
    },
    autostartEnabled() {
      return Promise.resolve(fake.loginItem);
    },
  };
})();
