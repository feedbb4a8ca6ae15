import type { StateCreator } from 'zustand';
import { readLogPage } from '../logLines';
import { PREFERENCES, readPreference, writePreference } from '../preferences';
import type { AppState, NativeSettingsSlice } from './state';

// The core is read from the state at each call, so a test can put a fake one in.
export function createNativeSettingsSlice(): StateCreator<AppState, [], [], NativeSettingsSlice> {
  return (set, get) => ({
    readAutostart: async () => {
      const registered = await get().core.getAutostart();
      const pref = PREFERENCES.launchAtStartup;
      if (readPreference(pref) !== registered) writePreference(pref, registered);
      return registered;
    },
    writeAutostart: async (enabled) => {
      await get().core.setAutostart(enabled);
      writePreference(PREFERENCES.launchAtStartup, enabled);
    },
    readKillSwitch: () => get().core.getKillSwitch(),
    readFullSystemService: async () => {
      const core = get().core;
      return core.getFullSystemService ? core.getFullSystemService() : null;
    },
    installFullSystemService: async () => {
      const core = get().core;
      if (!core.installFullSystemService) throw new Error('full_system_service_install: not available');
      return core.installFullSystemService();
    },
    readLog: async (since) => {
      const page = readLogPage(await get().core.readLog(since));
      if (!page) throw new Error('Unexpected log_read answer');
      return page;
    },
    writeKillSwitch: async (enabled) => {
      const pref = PREFERENCES.killSwitch;
      writePreference(pref, enabled);
      let state;
      try {
        state = await get().core.setKillSwitch(enabled);
      } catch (err) {
        writePreference(pref, !enabled);
        throw err;
      }
      // Switched off over a block: the home screen stops saying that traffic is blocked.
      if (get().blocked && state?.blocking === false) set({ blocked: false });
      return state;
    },
  });
}
