// The page's own script.
console.error("bundle says no");
fetch("https://api.example.invalid/data").catch(() => {});
const settings = undefined;
settings.colour = "red";
