// The AMD loader's `module` of module.js (SystemJS hands it over; `uri` from 6.15 on).
declare module 'module' {
  const amdModule: { uri?: string } | undefined;
  export default amdModule;
}
