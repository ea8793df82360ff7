// Compile-time checks of the command contract, run by `npm run typecheck`.
// Each call marked @ts-expect-error must stay a compile error: should the
// contract stop catching it, the unused directive fails the check.
import { expectTypeOf } from 'vitest';
import { invoke } from './bridge';
import type { AccountSettings, DeviceProfile, MigrationPreview } from './commands';

export function contractChecks() {
  // @ts-expect-error no such command
  void invoke('auth_signin', { login: 'a', password: 'b', rememberMe: false });
  // @ts-expect-error a misspelt command name
  void invoke('settings_gett');
  // @ts-expect-error a misspelt argument key
  void invoke('auth_login', { login: 'a', pasword: 'b', rememberMe: false });
  // @ts-expect-error a required argument left out
  void invoke('auth_login', { login: 'a', password: 'b' });
  // @ts-expect-error an argument of the wrong type
  void invoke('auth_logout', { token: 42 });
  // @ts-expect-error arguments left out altogether
  void invoke('open_external');
  // @ts-expect-error an argument for a command that reads none
  void invoke('auth_session', { token: 't' });
  // @ts-expect-error the snake_case key instead of the camelCase one
  void invoke('legacy_migration_import', { categories_selected: [] });

  // Commands without arguments, or with optional ones only, take none.
  void invoke('auth_guest');
  void invoke('legacy_migration_preview');

  expectTypeOf(invoke('settings_get')).resolves.toEqualTypeOf<AccountSettings>();
  expectTypeOf(invoke('auth_profiles_list')).resolves.toEqualTypeOf<DeviceProfile[]>();
  expectTypeOf(invoke('legacy_migration_preview', { legacyLanguage: 'en' })).resolves.toEqualTypeOf<MigrationPreview>();
  expectTypeOf(invoke('auth_remember_supported')).resolves.toEqualTypeOf<boolean>();
}
