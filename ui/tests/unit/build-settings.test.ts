import { describe, expect, it } from 'vitest';
import { buildSettings, projectVersion } from '../../scripts/build-settings.mjs';

describe('build settings', () => {
  it('defaults to the local account service and two loopback router servers', () => {
    expect(buildSettings({})).toEqual({
      apiBaseUrl: 'http://127.0.0.1:8787/api/v1',
      routerServers: ['127.0.0.2', '127.0.0.3'],
      appVersion: '1.0.0',
    });
  });

  it('takes both from the environment', () => {
    const s = buildSettings({
      TAVRISOL_API_BASE_URL: 'https://api.example.test/api/v1/',
      TAVRISOL_ROUTER_SERVERS: ' 10.0.0.1, 10.0.0.2 ',
    });
    expect(s.apiBaseUrl).toBe('https://api.example.test/api/v1');
    expect(s.routerServers).toEqual(['10.0.0.1', '10.0.0.2']);
  });

  it.each([
    [{ TAVRISOL_API_BASE_URL: 'not a url' }, /not a URL/],
    [{ TAVRISOL_API_BASE_URL: 'file:///etc/passwd' }, /http or https/],
    [{ TAVRISOL_ROUTER_SERVERS: '10.0.0.1' }, /two comma-separated IPv4/],
    [{ TAVRISOL_ROUTER_SERVERS: '10.0.0.1,10.0.0.256' }, /two comma-separated IPv4/],
    [{ TAVRISOL_ROUTER_SERVERS: '10.0.0.1,host.test' }, /two comma-separated IPv4/],
  ])('refuses %o', (env, message) => {
    expect(() => buildSettings(env)).toThrow(message);
  });

  it.each([
    ['project(tavrisol VERSION 1.0.0 DESCRIPTION "Tavrisol Desktop Client" LANGUAGES C CXX)', '1.0.0'],
    ['cmake_minimum_required(VERSION 3.25)\nproject(tavrisol\n  VERSION 2.13.4\n  LANGUAGES CXX)', '2.13.4'],
    ['  PROJECT (x VERSION 3.1)', '3.1'],
  ])('reads the project version from %j', (text, version) => {
    expect(projectVersion(text)).toBe(version);
  });

  it.each([
    'cmake_minimum_required(VERSION 3.25)\nproject(tavrisol LANGUAGES CXX)',
    'project(tavrisol VERSION x.y)',
    'set(VERSION 1.0.0)',
  ])('refuses a CMakeLists.txt without a project version: %j', (text) => {
    expect(() => projectVersion(text)).toThrow(/no VERSION in project/);
  });
});
